#include "crypto/tifinagh.hpp"

#include <array>

namespace nimbra {
namespace {

// U+2D30 + v in UTF-8: E2 B4 B0..BF for v = 0..15, E2 B5 80..8F for v = 16..31.
void append_digit(std::string& out, unsigned v) {
    const unsigned code = 0x2D30 + v;
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
}

constexpr char pad_utf8[] = "\xE2\xB5\xAF";  // U+2D6F

// Digits that carry input bits for a last group of 1..5 bytes (RFC 4648, section 6).
constexpr std::array<std::size_t, 6> digits_for_bytes = {0, 2, 4, 5, 7, 8};

}  // namespace

std::string tifinagh_base32(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve((bytes.size() + 4) / 5 * 8 * 3);
    for (std::size_t off = 0; off < bytes.size(); off += 5) {
        const std::size_t n = bytes.size() - off < 5 ? bytes.size() - off : 5;
        std::uint64_t group = 0;
        for (std::size_t i = 0; i < 5; ++i) group = group << 8 | (i < n ? bytes[off + i] : 0);
        const std::size_t digits = digits_for_bytes[n];
        for (std::size_t d = 0; d < 8; ++d) {
            if (d < digits)
                append_digit(out, static_cast<unsigned>(group >> (35 - 5 * d)) & 31);
            else
                out += pad_utf8;
        }
    }
    return out;
}

}  // namespace nimbra
