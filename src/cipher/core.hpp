// The core of the in-house cipher: the 1024-bit state, its add-rotate-xor permutation, byte access
// to the 32-byte rate, and the unkeyed sponge hash built on them.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

namespace nimbra {

// Sixteen 64-bit words s0..s15, a 4 x 4 matrix read row by row. The rate is s0..s3 (rate byte j is
// byte j mod 8, least significant first, of word j / 8); s15 is the domain word.
struct CipherState {
    std::array<std::uint64_t, 16> s{};
};

inline constexpr std::size_t rate_bytes = 32;
using Digest = std::array<std::uint8_t, 32>;

// quarter_round: one add-rotate-xor mix of four words (additions mod 2^64, left rotations).
constexpr void quarter_round(std::uint64_t& a, std::uint64_t& b, std::uint64_t& c, std::uint64_t& d,
                             int r1, int r2, int r3, int r4) {
    a += b;
    d = std::rotl(d ^ a, r1);
    c += d;
    b = std::rotl(b ^ c, r2);
    a += b;
    d = std::rotl(d ^ a, r3);
    c += d;
    b = std::rotl(b ^ c, r4);
}

// permute: the 24-round permutation, in place. Allocates nothing; every step is invertible.
// Before returning it zeroes the stack its rounds used, where spilled state words would remain.
void permute(CipherState& state);

// XORs `bytes` (at most 32) into rate bytes 0 onward.
void xor_into_rate(CipherState& state, std::span<const std::uint8_t> bytes);

// Rate byte j (0..31).
[[nodiscard]] constexpr std::uint8_t rate_byte(const CipherState& state, std::size_t j) {
    return static_cast<std::uint8_t>(state.s[j / 8] >> (8 * (j % 8)));
}
constexpr void xor_rate_byte(CipherState& state, std::size_t j, std::uint8_t v) {
    state.s[j / 8] ^= std::uint64_t{v} << (8 * (j % 8));
}

// Writes rate bytes 0 .. out.size()-1 (at most 32) into `out`.
void read_rate(const CipherState& state, std::span<std::uint8_t> out);

// Overwrites all sixteen words with zeros in a way the optimizer keeps.
void wipe_state(CipherState& state);

// fingerprint_hash: the 32-byte sponge digest of `input` (any length). No failure.
[[nodiscard]] Digest fingerprint_hash(std::span<const std::uint8_t> input);

}  // namespace nimbra
