// The in-house experimental AEAD: a keyed duplex over the cipher permutation with a 32- or 64-byte
// key, a 24-byte nonce, a 32-byte rate and a 32-byte tag.
//
// Sections: key record; the three phases (init, associated data, finalize); seal and open, each in
// an allocating form and an `_into` form that writes into a buffer the caller sized.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <tl/expected.hpp>

#include "cipher/core.hpp"

namespace nimbra {

inline constexpr std::size_t aead_nonce_bytes = 24;
inline constexpr std::size_t aead_tag_bytes = 32;
using AeadTag = std::array<std::uint8_t, aead_tag_bytes>;

// NonceLength: a nonce other than 24 bytes, refused before any work.
// AuthenticationFailed: the tag does not match; no plaintext is released.
enum class AeadError : std::uint8_t { NonceLength, AuthenticationFailed };

// Eight 64-bit key words (key bytes 8i..8i+7, little-endian) and their count, 4 or 8; words
// beyond the count are zero. Secret: wipe it with wipe_cipher_key when done.
struct CipherKey {
    std::array<std::uint64_t, 8> words{};
    std::uint8_t count = 0;
};

// cipher_key_from_bytes: the key record of a 32-byte (4 words) or 64-byte (8 words) key;
// nullopt for any other length. The caller owns the result and wipes it.
[[nodiscard]] std::optional<CipherKey> cipher_key_from_bytes(std::span<const std::uint8_t> key);

// wipe_cipher_key: zeroes all eight words and the count.
void wipe_cipher_key(CipherKey& key);

// aead_init: the keyed, nonce-bound state after the two initialization permutations, or
// NonceLength. A key whose count is not 4 or 8 is a programming error and aborts.
[[nodiscard]] tl::expected<CipherState, AeadError> aead_init(const CipherKey& key,
                                                             std::span<const std::uint8_t> nonce);

// aead_absorb_ad: absorbs the associated data; empty data leaves the state untouched, otherwise the
// last (padded, possibly padding-only) block is always absorbed.
void aead_absorb_ad(CipherState& state, std::span<const std::uint8_t> associated_data);

// aead_finalize: binds both lengths and the key into the state and squeezes the tag. The caller
// zeroes the state afterwards.
[[nodiscard]] AeadTag aead_finalize(CipherState& state, const CipherKey& key,
                                    std::uint64_t associated_data_length,
                                    std::uint64_t message_length);

struct AeadSealed {
    std::vector<std::uint8_t> ciphertext;  // exactly as long as the plaintext
    AeadTag tag;
};

// aead_seal: one pass over the plaintext; allocates only the ciphertext. Fails only on NonceLength.
[[nodiscard]] tl::expected<AeadSealed, AeadError> aead_seal(
    const CipherKey& key, std::span<const std::uint8_t> nonce,
    std::span<const std::uint8_t> associated_data, std::span<const std::uint8_t> plaintext);

// aead_seal_into: as aead_seal, writing the ciphertext into `ciphertext`, which must be exactly as
// long as the plaintext (a mismatch aborts); allocates nothing. Returns the tag.
[[nodiscard]] tl::expected<AeadTag, AeadError> aead_seal_into(
    const CipherKey& key, std::span<const std::uint8_t> nonce,
    std::span<const std::uint8_t> associated_data, std::span<const std::uint8_t> plaintext,
    std::span<std::uint8_t> ciphertext);

// aead_open: the plaintext, or NonceLength / AuthenticationFailed. On a tag mismatch the plaintext
// buffer is zeroed before it is released. The caller wipes a returned plaintext when done.
[[nodiscard]] tl::expected<std::vector<std::uint8_t>, AeadError> aead_open(
    const CipherKey& key, std::span<const std::uint8_t> nonce,
    std::span<const std::uint8_t> associated_data, std::span<const std::uint8_t> ciphertext,
    std::span<const std::uint8_t, aead_tag_bytes> tag);

// aead_open_into: as aead_open, writing into `plaintext` (exactly as long as the ciphertext, a
// mismatch aborts). On any failure `plaintext` is all zeros on return. The tag is compared in
// constant time, after the whole ciphertext has been processed.
[[nodiscard]] tl::expected<void, AeadError> aead_open_into(
    const CipherKey& key, std::span<const std::uint8_t> nonce,
    std::span<const std::uint8_t> associated_data, std::span<const std::uint8_t> ciphertext,
    std::span<const std::uint8_t, aead_tag_bytes> tag, std::span<std::uint8_t> plaintext);

}  // namespace nimbra
