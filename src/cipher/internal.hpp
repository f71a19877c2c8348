// Private helpers of the cipher module: little-endian word access, wiping and the barrier that
// keeps constant-time code constant-time. Not part of the library's interface.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace nimbra::cipher_detail {

// Little-endian word access independent of the host; on a little-endian host a single move.
inline std::uint64_t load_le64(const std::uint8_t* p) {
    std::uint64_t v;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(&v, p, sizeof v);
    } else {
        v = 0;
        for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    }
    return v;
}

// Eight ASCII characters read as a little-endian word (the first character least significant).
constexpr std::uint64_t ascii_word(const char (&text)[9]) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | static_cast<std::uint8_t>(text[i]);
    return v;
}

inline void store_le64(std::uint8_t* p, std::uint64_t v) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(p, &v, sizeof v);
    } else {
        for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}

// Hides a value from the optimizer, so a comparison chain cannot be short-circuited or turned
// into a branch on partial results.
inline std::uint32_t value_barrier(std::uint32_t v) {
#if defined(__GNUC__) || defined(__clang__)
    __asm__("" : "+r"(v));
    return v;
#else
    volatile std::uint32_t hidden = v;
    return hidden;
#endif
}

// Zeroes n bytes at p; the writes survive dead-store elimination.
inline void secure_zero(void* p, std::size_t n) {
    if (n == 0) return;
#if defined(__GNUC__) || defined(__clang__)
    // The asm claims to read the memory through p, so the memset cannot be dropped as dead.
    std::memset(p, 0, n);
    __asm__ __volatile__("" : : "r"(p) : "memory");
#else
    volatile std::uint8_t* bytes = static_cast<volatile std::uint8_t*>(p);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = 0;
#endif
}

}  // namespace nimbra::cipher_detail
