/*
 * Wraps libsodium calls behind sodium_ready, which runs sodium_init once and caches its result.
 * The functions that draw randomness, hash passwords or use Ed25519 check it first. They report
 * failure through false or nullopt rather than calling into an uninitialised library. Length
 * checks on keys and signatures come before that check.
 */
#include "crypto/primitives.hpp"

#include <sodium.h>

namespace nimbra {

bool sodium_ready() {
    // A function-local static: sodium_init runs on the first call only, and a failure is
    // remembered, so later calls return false without retrying.
    static const bool ok = sodium_init() >= 0;
    return ok;
}

bool fill_random(std::span<std::uint8_t> out) {
    if (!sodium_ready()) return false;
    // An empty span is still success, and randombytes_buf is not called for it.
    if (!out.empty()) randombytes_buf(out.data(), out.size());
    return true;
}

std::array<std::uint8_t, 32> hash256(std::span<const std::uint8_t> data) {
    std::array<std::uint8_t, 32> out{};
    crypto_generichash(out.data(), out.size(), data.data(), data.size(), nullptr, 0);
    return out;
}

bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    if (a.size() != b.size()) return false;
    // Two empty inputs are equal without calling sodium_memcmp, whose pointers may then be null.
    if (a.empty()) return true;
    return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::optional<std::string> password_hash(std::string_view password, PasswordCost cost) {
    if (!sodium_ready()) return std::nullopt;
    const bool minimal = cost == PasswordCost::Minimal;
    // crypto_pwhash_str writes a NUL-terminated string of at most crypto_pwhash_STRBYTES bytes,
    // which the std::string constructor below copies up to the NUL.
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(out, password.data(), password.size(),
                          minimal ? crypto_pwhash_OPSLIMIT_MIN : crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          minimal ? crypto_pwhash_MEMLIMIT_MIN : crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
        return std::nullopt;
    return std::string(out);
}

bool password_verify(const std::string& stored, std::string_view password) {
    if (!sodium_ready()) return false;
    return crypto_pwhash_str_verify(stored.c_str(), password.data(), password.size()) == 0;
}

bool ed25519_verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature) {
    if (public_key.size() != crypto_sign_PUBLICKEYBYTES || signature.size() != crypto_sign_BYTES)
        return false;
    if (!sodium_ready()) return false;
    return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                       public_key.data()) == 0;
}

std::optional<Ed25519KeyPair> ed25519_keypair() {
    if (!sodium_ready()) return std::nullopt;
    Ed25519KeyPair kp{{}, SecretBytes(crypto_sign_SECRETKEYBYTES)};
    crypto_sign_keypair(kp.public_key.data(), kp.secret_key.data());
    return kp;
}

std::optional<std::array<std::uint8_t, 64>> ed25519_sign(const SecretBytes& secret_key,
                                                         std::span<const std::uint8_t> message) {
    if (secret_key.size() != crypto_sign_SECRETKEYBYTES || !sodium_ready()) return std::nullopt;
    std::array<std::uint8_t, crypto_sign_BYTES> sig{};
    crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), secret_key.data());
    return sig;
}

}  // namespace nimbra
