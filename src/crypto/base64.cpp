/*
 * Converts between bytes and standard-alphabet Base64 through libsodium, with or without '='
 * padding. The decoder picks the padded or unpadded variant from whether the text ends in '=', and
 * accepts only input that libsodium consumes completely.
 */
#include "crypto/base64.hpp"

#include <sodium.h>

namespace nimbra {

std::string base64_encode(std::span<const std::uint8_t> bytes, Padding padding) {
    const int variant = padding == Padding::Padded ? sodium_base64_VARIANT_ORIGINAL
                                                   : sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
    std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), variant);
    out.pop_back();  // the terminating NUL libsodium writes
    return out;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text, Base64Read mode) {
    // Room for 3 bytes per 4 characters plus 3 for an unpadded tail: 6 characters get 1*3+3 = 6
    // bytes, more than the 4 they decode to.
    std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
    const bool padded = !text.empty() && text.back() == '=';
    // PaddedOnly needs a length that is a multiple of 4, so 6 unpadded characters are refused
    // here.
    if (mode == Base64Read::PaddedOnly && text.size() % 4 != 0) return std::nullopt;
    const int variant =
        padded ? sodium_base64_VARIANT_ORIGINAL : sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
    std::size_t len = 0;
    const char* end = nullptr;
    // libsodium refuses non-zero trailing bits and stops at the first foreign character.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                          variant) != 0)
        return std::nullopt;
    // A stop before the end of the text is a failure, not a shorter result.
    if (end != text.data() + text.size()) return std::nullopt;
    out.resize(len);
    return out;
}

}  // namespace nimbra
