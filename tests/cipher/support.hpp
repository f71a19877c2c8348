// Small helpers shared by the cipher tests: hex text, the byte patterns of the known-answer
// vectors, and a seeded random source that reports its seed.
#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace nimbra::test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes from_hex(std::string_view hex) {
    Bytes out;
    auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
    return out;
}

inline std::string to_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Byte i is (start + 7 i) mod 256, as in reference.py.
inline Bytes pattern(std::size_t n, std::uint8_t start) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(start + 7 * i);
    return out;
}

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A random source whose seed is printed with every failure of the test that uses it.
class SeededRandom {
  public:
    SeededRandom() : seed_(std::random_device{}()), engine_(seed_) {
        ::testing::Test::RecordProperty("seed", std::to_string(seed_));
        trace_ = std::make_unique<::testing::ScopedTrace>(__FILE__, __LINE__,
                                                          "random seed " + std::to_string(seed_));
    }
    std::uint64_t word() { return engine_(); }
    Bytes bytes(std::size_t n) {
        Bytes out(n);
        for (auto& b : out) b = static_cast<std::uint8_t>(engine_());
        return out;
    }
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(engine_() % n); }

  private:
    std::uint32_t seed_;
    std::mt19937_64 engine_;
    std::unique_ptr<::testing::ScopedTrace> trace_;
};

struct HashVector {
    std::size_t length;
    std::uint8_t start;
    const char* digest;
};

struct AeadVector {
    std::size_t key_length;
    std::size_t ad_length;
    std::size_t plaintext_length;
    const char* ciphertext;
    const char* tag;
};

}  // namespace nimbra::test
