// Arbitrary bytes into parse_persisted_state. Whatever reads must write and read back to an equal
// state in both forms; nothing may crash, leak or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "client/persisted_state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto state = nimbra::parse_persisted_state(std::span<const std::uint8_t>(data, size));
    if (!state) return 0;
    for (const std::string& text : {nimbra::write_persisted_state_compact(*state),
                                    nimbra::write_persisted_state_pretty(*state, "  ")}) {
        auto back = nimbra::parse_persisted_state(std::string_view(text));
        if (!back || !(*back == *state)) std::abort();
    }
    return 0;
}
