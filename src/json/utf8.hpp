// Private to the json module: the one check of well-formed UTF-8 that reader and writer share.
#pragma once

#include <cstddef>

namespace nimbra::json::detail {

// Length of the well-formed UTF-8 sequence at p (no overlong form, no surrogate, at most
// U+10FFFF), or 0 when the bytes before `end` are not one.
inline std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
    const auto avail = static_cast<std::size_t>(end - p);
    const auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
        return i < avail && p[i] >= lo && p[i] <= hi;
    };
    const unsigned char b0 = p[0];
    if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
    if (b0 == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
    if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) return cont(1) && cont(2) ? 3 : 0;
    if (b0 == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    if (b0 == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (b0 >= 0xF1 && b0 <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    if (b0 == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    return 0;
}

}  // namespace nimbra::json::detail
