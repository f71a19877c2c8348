// Envelope profiles: one calling shape over XChaCha20-Poly1305 (index 0) and the in-house AEAD
// (every other index, key word count from the key length), plus fresh random secrets.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "crypto/core_error.hpp"
#include "crypto/secret_bytes.hpp"

namespace nimbra {

// The profile number as it travels on the wire; everywhere else callers pass profile_index = number - 1.
enum class EnvelopeProfile : std::uint8_t { XChaCha20Poly1305 = 1, Nimbra256 = 2, Nimbra512 = 3 };

using Nonce = std::array<std::uint8_t, 24>;

// The body: ciphertext (as long as the plaintext) followed by the tag (16 bytes for index 0,
// 32 bytes otherwise). Every failure, a wrong key length included, is AuthenticationFailed.
[[nodiscard]] CoreResult<std::vector<std::uint8_t>> profile_seal(
    std::uint8_t profile_index, std::span<const std::uint8_t> key, const Nonce& nonce,
    std::span<const std::uint8_t> associated_data, std::span<const std::uint8_t> plaintext);

// Opens a body made by profile_seal; every failure is AuthenticationFailed and returns no plaintext.
[[nodiscard]] CoreResult<SecretBytes> profile_open(std::uint8_t profile_index,
                                                   std::span<const std::uint8_t> key,
                                                   const Nonce& nonce,
                                                   std::span<const std::uint8_t> associated_data,
                                                   std::span<const std::uint8_t> body);

// `length` bytes from the operating system's random source, or Rng. Length 0 draws nothing.
[[nodiscard]] CoreResult<SecretBytes> random_secret(std::uint64_t length);

}  // namespace nimbra
