// The fixed values of the cipher: round constants, word permutation, initial words and the
// parameter word. Changing any of them changes every digest and ciphertext the cipher makes.
//
// Nothing-up-my-sleeve rule, so anyone can re-derive every word:
//   word(label) = the first 8 bytes, read little-endian, of unkeyed BLAKE2b with a 32-byte digest
//                 (libsodium's crypto_generichash default) over the ASCII bytes of `label`.
//   RC_A[i]      = word("nimbra RC_A <i>")     for i = 0..23, <i> in decimal without padding
//   RC_B[i]      = word("nimbra RC_B <i>")     likewise
//   initial s2, s3, s15 = word("nimbra IV s2"), word("nimbra IV s3"), word("nimbra IV s15")
//   initial s8..s11 of a 4-word key = word("nimbra IV s8") .. word("nimbra IV s11")
//   PI           = Sattolo's shuffle of the identity 0..15 driven by d = BLAKE2b-256("nimbra PI"):
//                  for i = 15 down to 1: j = d[15 - i] mod i; swap(PI[i], PI[j]).
//                  Sattolo's shuffle always yields one single cycle through all positions.
//   parameter    = key bits | nonce bits << 16 | tag bits << 32 | rounds << 48 (no hashing:
//                  it describes the instance, so a 4-word and an 8-word key differ here).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace nimbra::cipher_constants {

inline constexpr std::size_t rounds = 24;

inline constexpr std::array<std::uint64_t, rounds> RC_A = {
    0x7d69c48d33baa6e2, 0x1f9ba0eb6985bfec, 0x8b0fe1ffde6257bd, 0x320d6ab445aa6346,
    0x5afff190e677ce87, 0x558462a72e6edb43, 0x119cc82d787ba810, 0x072323a75d94e02d,
    0xd0cc3fd650b793b3, 0x83fbec010befd67f, 0x1be79423cf1dc10c, 0xe7a3bef39c4c5124,
    0x14b159295a941528, 0x52cb04d493a81157, 0x2602b29b5d733360, 0x50ac23dd48f499bf,
    0xe22452b6be4ce6e7, 0xbe41ca96bc3b1864, 0xde910de7dfbd0b18, 0x5cb355a034b582d0,
    0xf8b92beed1059e82, 0x478a4b6d389b8d12, 0xb166eb8077c7fd38, 0xc6bda1fb972cf0e0,
};

inline constexpr std::array<std::uint64_t, rounds> RC_B = {
    0x0c31fd21c8130887, 0x72dc9da4412afb6c, 0x549ca25c58b3c3c5, 0x2ae69153005cad6d,
    0xc2145910b3a7eba3, 0x861e453e0763daf1, 0x93f06c8420f57ab3, 0x0f5b27ae05485a1e,
    0x736f267753a981cf, 0xe7c95bda3d4949f7, 0x9ecccc85739947a0, 0xe562f11f6b531bc5,
    0x47c2581b1b8b5a01, 0x9482868b11b7b8dc, 0x4d9de96865fa5a98, 0xd6c4e6f91db5593f,
    0x442dc62071c5b838, 0xe63c42d106338071, 0x4359975ddd751990, 0x193aba8a1a390340,
    0x4c3b9aeecc79dce4, 0x23c57949269ae884, 0x2e669a314201afd0, 0x1682c7a45323aa48,
};

// After a round, the word at position k is the one that stood at position PI[k].
inline constexpr std::array<std::uint8_t, 16> PI = {4,  9,  11, 14, 6, 10, 13, 3,
                                                    15, 12, 7,  0,  2, 5,  8,  1};

inline constexpr std::uint64_t initial_s2 = 0x0e368d1f2c452580;
inline constexpr std::uint64_t initial_s3 = 0x3c8e9c0c7708e325;
inline constexpr std::uint64_t initial_s15 = 0xa5d9cd4751714a3d;
// s8..s11 when the key has only four words.
inline constexpr std::array<std::uint64_t, 4> initial_s8_s11 = {
    0x04f1d58f7e7826a8, 0xba502b79f2083eb9, 0x81e5e9602b147384, 0x6b84ca3394a72a6b};

inline constexpr std::uint64_t nonce_bits = 192;
inline constexpr std::uint64_t tag_bits = 256;

constexpr std::uint64_t parameter_word(std::uint64_t key_bits) {
    return key_bits | nonce_bits << 16 | tag_bits << 32 | std::uint64_t{rounds} << 48;
}

}  // namespace nimbra::cipher_constants
