// Small conversions the platform and application tests share.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/primitives.hpp"
#include "crypto/secret_bytes.hpp"

namespace nimbra::testing {

// The whole file as text; empty when it cannot be read.
inline std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

inline std::vector<std::uint8_t> bytes_of(const SecretBytes& s) {
    return {s.span().begin(), s.span().end()};
}

inline std::string text_of(const SecretBytes& s) {
    return {s.span().begin(), s.span().end()};
}

// `n` bytes from the system's random source (which does not fail on a working machine).
inline std::vector<std::uint8_t> random_bytes(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    if (!fill_random(v)) std::abort();
    return v;
}

}  // namespace nimbra::testing
