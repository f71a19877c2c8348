/*
 * Turns the text forms of an id into 16 bytes, mints random version-4 ids, and writes the
 * 36-character lowercase form. parse strips an optional URN prefix or braces and picks the
 * hyphenated or plain digit reader by the remaining length. new_v4 takes 16 bytes at a time from a
 * per-thread pool of 4096 random bytes, so one kernel draw serves 256 ids.
 */
#include "crypto/uuid.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>

namespace nimbra {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Only `s` is folded to lowercase, so `prefix` must already be lowercase.
bool starts_with_ci(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

// Reads 32 hex digits, with hyphens exactly at 8-4-4-4-12 when `hyphenated`.
std::optional<Uuid> parse_digits(std::string_view s, bool hyphenated) {
    // The caller has already checked the length (36 or 32), so `pos` never runs past the end.
    // Hyphens sit before bytes 4, 6, 8 and 10, at text positions 8, 13, 18 and 23.
    Uuid u;
    std::size_t pos = 0;
    for (int i = 0; i < 16; ++i) {
        if (hyphenated && (i == 4 || i == 6 || i == 8 || i == 10)) {
            if (s[pos] != '-') return std::nullopt;
            ++pos;
        }
        const int hi = hex_value(s[pos]);
        const int lo = hex_value(s[pos + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        u.bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(hi << 4 | lo);
        pos += 2;
    }
    return u;
}

}  // namespace

std::optional<Uuid> Uuid::parse(std::string_view text) {
    // A URN prefix and braces are not both removed. "{urn:uuid:…}" keeps its braces and then fails
    // the length test.
    if (starts_with_ci(text, "urn:uuid:")) text.remove_prefix(9);
    else if (text.size() == 38 && text.front() == '{' && text.back() == '}')
        text = text.substr(1, 36);
    if (text.size() == 36) return parse_digits(text, true);
    if (text.size() == 32) return parse_digits(text, false);
    return std::nullopt;
}

CoreResult<Uuid> Uuid::new_v4() {
    if (sodium_init() < 0) return core_fail(CoreError::Kind::Rng);
    // Random bytes come from the kernel, a system call per request. A server makes an id for
    // every envelope, so each thread draws them 4 KiB at a time; ids are public, and a drawn
    // byte is used once.
    thread_local std::array<std::uint8_t, 4096> pool;
    // Starting at the pool's size makes the first call on each thread refill the pool.
    thread_local std::size_t used = pool.size();
    Uuid u;
    if (used + u.bytes.size() > pool.size()) {
        randombytes_buf(pool.data(), pool.size());
        used = 0;
    }
    std::copy_n(pool.begin() + static_cast<std::ptrdiff_t>(used), u.bytes.size(), u.bytes.begin());
    used += u.bytes.size();
    // Sets the version nibble to 4 and the variant's top bits to 10. A byte 0xFF becomes 0x4F at
    // index 6 and 0xBF at index 8.
    u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0F) | 0x40);
    u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | 0x80);
    return u;
}

std::string Uuid::to_string() const {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < 16; ++i) {
        // The hyphens make the 8-4-4-4-12 groups that parse_digits accepts back.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0x0F];
    }
    return out;
}

// True only when all 16 bytes are zero.
bool Uuid::is_nil() const {
    for (auto b : bytes)
        if (b != 0) return false;
    return true;
}

}  // namespace nimbra
