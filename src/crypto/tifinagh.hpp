// The Tifinagh text form of bytes: RFC 4648 base32 with the digit values 0..31 written as
// U+2D30..U+2D4F and the padding "=" as U+2D6F.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace nimbra {

// tifinagh_base32: UTF-8 text of 8 characters (24 bytes) per started group of 5 input bytes;
// the empty input gives the empty text.
[[nodiscard]] std::string tifinagh_base32(std::span<const std::uint8_t> bytes);

}  // namespace nimbra
