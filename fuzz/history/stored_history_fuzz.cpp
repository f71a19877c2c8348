// Arbitrary bytes into parse_stored_history. Whatever reads must write a text that reads back and
// writes to the same text again; nothing may crash, leak or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "app/history.hpp"

namespace {
std::span<const std::uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto history = nimbra::parse_stored_history(std::span<const std::uint8_t>(data, size));
    if (!history) return 0;
    const std::string text = nimbra::write_stored_history(*history);
    auto back = nimbra::parse_stored_history(bytes(text));
    if (!back || nimbra::write_stored_history(*back) != text) std::abort();
    return 0;
}
