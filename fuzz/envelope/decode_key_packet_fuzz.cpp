// decode_key_packet on any bytes: never crashes, and what it accepts re-encodes to the prefix it
// read.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "crypto/key_packet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto packet = nimbra::decode_key_packet(std::span(data, size));
    if (!packet) return 0;
    auto encoded = nimbra::encode_key_packet(*packet);
    if (!encoded || encoded->size() > size ||
        std::memcmp(encoded->data(), data, encoded->size()) != 0)
        __builtin_trap();
    return 0;
}
