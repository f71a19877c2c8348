/*
 * Makes random bearer tokens and invitation codes from fill_random's bytes, and turns tokens and
 * codes into the hashes they are stored under with hash256. Each function wipes its random or
 * normalised intermediate bytes with secure_wipe before returning. The generators return nullopt
 * when the random fill fails.
 */
#include "server/tokens.hpp"

#include <array>
#include <cstdint>

#include "crypto/primitives.hpp"
#include "crypto/secret_bytes.hpp"

namespace nimbra::server {

std::optional<std::string> random_token() {
    std::array<std::uint8_t, 32> bytes{};
    if (!fill_random(bytes)) return std::nullopt;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    // Each byte becomes two digits, high nibble first: 0xA7 gives "a7". So 32 bytes yield exactly
    // the 64 lowercase digits that is_token_text accepts.
    for (auto b : bytes) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
    }
    secure_wipe(bytes.data(), bytes.size());
    return out;
}

bool is_token_text(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

TokenHash token_hash(std::string_view token) { return hash256(token); }

std::optional<std::string> new_invite_code() {
    static constexpr char kBase32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    std::array<std::uint8_t, 20> bytes{};
    if (!fill_random(bytes)) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // A hyphen goes before indices 5, 10 and 15, so the 20 symbols come out as four groups of
        // five.
        if (i > 0 && i % 5 == 0) out.push_back('-');
        // 256 is a multiple of 32, so the low five bits are uniform.
        out.push_back(kBase32[bytes[i] & 31]);
    }
    secure_wipe(bytes.data(), bytes.size());
    return out;
}

TokenHash invite_hash(std::string_view code) {
    std::string normal;
    normal.reserve(code.size());
    for (char c : code) {
        // Only hyphens and spaces are dropped, and only a to z is upper-cased. Any other
        // character, including tabs, is hashed unchanged.
        if (c == '-' || c == ' ') continue;
        normal.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    }
    auto h = hash256(normal);
    secure_wipe(normal.data(), normal.size());
    return h;
}

}  // namespace nimbra::server
