// Thin, result-returning wrappers over libsodium for the modules that must not include it
// (the server and the platform layer): randomness, hashing, password hashing, Ed25519 checks.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "crypto/secret_bytes.hpp"

namespace nimbra {

// Initialises libsodium once; false when it cannot start (no random source).
[[nodiscard]] bool sodium_ready();

// Fills `out` from the operating system's random source; false when it is unavailable.
[[nodiscard]] bool fill_random(std::span<std::uint8_t> out);

// BLAKE2b-256 of `data`, keyless.
[[nodiscard]] std::array<std::uint8_t, 32> hash256(std::span<const std::uint8_t> data);
inline std::array<std::uint8_t, 32> hash256(std::string_view data) {
    return hash256(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

// Constant-time equality; unequal lengths compare unequal (the length is not secret).
[[nodiscard]] bool constant_time_equal(std::span<const std::uint8_t> a,
                                       std::span<const std::uint8_t> b);

enum class PasswordCost : std::uint8_t { Interactive, Minimal /* tests only */ };
// Argon2id in libsodium's self-describing string form; nullopt when out of memory.
[[nodiscard]] std::optional<std::string> password_hash(std::string_view password,
                                                       PasswordCost cost = PasswordCost::Interactive);
[[nodiscard]] bool password_verify(const std::string& stored, std::string_view password);

// Strict Ed25519 verification: refuses non-canonical signatures and small-order keys.
[[nodiscard]] bool ed25519_verify(std::span<const std::uint8_t> public_key,
                                  std::span<const std::uint8_t> message,
                                  std::span<const std::uint8_t> signature);

// A fresh Ed25519 key pair (the secret key in libsodium's 64-byte form); nullopt without a random
// source. For tests and tools that need signed keys without an Olm account.
struct Ed25519KeyPair {
    std::array<std::uint8_t, 32> public_key{};
    SecretBytes secret_key;
};
[[nodiscard]] std::optional<Ed25519KeyPair> ed25519_keypair();

// The detached Ed25519 signature of `message`; nullopt for a secret key that is not 64 bytes.
[[nodiscard]] std::optional<std::array<std::uint8_t, 64>> ed25519_sign(
    const SecretBytes& secret_key, std::span<const std::uint8_t> message);

}  // namespace nimbra
