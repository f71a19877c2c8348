// Standard-alphabet Base64. Written with or without padding as the caller says; read either way
// (or strictly padded), refusing non-zero trailing bits.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nimbra {

enum class Padding : std::uint8_t { Unpadded, Padded };

[[nodiscard]] std::string base64_encode(std::span<const std::uint8_t> bytes, Padding padding);
inline std::string base64_encode(std::string_view bytes, Padding padding) {
    return base64_encode(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), padding);
}

enum class Base64Read : std::uint8_t { AnyPadding, PaddedOnly };

// nullopt for a character outside the alphabet, wrong padding or non-zero trailing bits.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> base64_decode(
    std::string_view text, Base64Read mode = Base64Read::AnyPadding);

}  // namespace nimbra
