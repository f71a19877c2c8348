// The device's Olm identity on top of the libolm wrapper: session pickles, the signed one-time and
// fallback keys a device publishes, claimed key bundles, and the Olm step of every envelope.
// Signed texts: "otk:" + key id text + ":" + key text, and "fbk:" + key text.
// Ed25519 signatures are checked with libsodium's strict verifier, never libolm's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "crypto/core_error.hpp"
#include "crypto/olm_account.hpp"
#include "crypto/secret_bytes.hpp"
#include "crypto/uuid.hpp"

namespace nimbra {

// Lets the maps below be searched with a string_view without building a std::string.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
        return std::hash<std::string_view>{}(s);
    }
};

// One Olm session per peer device, keyed by the device id text (36 lowercase hyphenated
// characters). Inserting under a present key releases the old session.
using SessionMap = std::unordered_map<std::string, OlmSession, TextHash, std::equal_to<>>;
// Device id text to encrypted session pickle text (the state file's "session_pickles").
using SessionPickles = std::unordered_map<std::string, std::string, TextHash, std::equal_to<>>;

struct SignedOneTimeKey {
    std::string key_id;  // the 64-bit key id as 8 big-endian bytes, unpadded Base64 (11 characters)
    std::string key;     // unpadded Base64 of the 32-byte Curve25519 key (43 characters)
    std::string signature;  // over "otk:" + key_id + ":" + key, unpadded Base64 (86 characters)

    friend auto operator<=>(const SignedOneTimeKey&, const SignedOneTimeKey&) = default;
};

struct SignedFallbackKey {
    std::string key;        // unpadded Base64 of the 32-byte Curve25519 fallback key
    std::string signature;  // over "fbk:" + key

    friend bool operator==(const SignedFallbackKey&, const SignedFallbackKey&) = default;
};

// One claimed key bundle of a peer device.
struct ClaimedKeys {
    Uuid device_id;
    std::string ed25519;       // the device's Ed25519 key, Base64
    std::string curve25519;    // the device's Curve25519 identity key, Base64
    std::string one_time_key;  // the claimed key, Base64; the fallback key when used_fallback
    std::string key_id;        // key id text of the claimed key, used only inside the signed text
    bool used_fallback = false;
    std::string signature;  // Base64 of the Ed25519 signature over the one-time or fallback text
};

enum class SignedKeyKind : std::uint8_t { OneTime, Fallback };

// account_from_pickle: restores an account; Pickle for any failure.
[[nodiscard]] CoreResult<OlmAccount> account_from_pickle(std::string_view pickle, PickleKey key);

// pickle_sessions: every session's encrypted pickle; the sessions stay in use. No failure.
[[nodiscard]] SessionPickles pickle_sessions(const SessionMap& sessions, PickleKey key);
// unpickle_sessions: all or nothing; one bad entry gives Pickle.
[[nodiscard]] CoreResult<SessionMap> unpickle_sessions(const SessionPickles& pickles,
                                                       PickleKey key);

// signed_fallback_key: generates a fallback key, signs it and marks every key published.
// Rng when no randomness is available (the account is then unchanged).
[[nodiscard]] CoreResult<SignedFallbackKey> signed_fallback_key(OlmAccount& account);
// signed_one_time_keys: generates `count` keys and returns every unpublished one, signed, sorted by
// key id text, then key, then signature (byte order); marks every key published. Rng as above.
[[nodiscard]] CoreResult<std::vector<SignedOneTimeKey>> signed_one_time_keys(OlmAccount& account,
                                                                             std::size_t count);

// verify_signed_key: InvalidBundle unless `signature` (64 bytes) is a valid Ed25519 signature by
// `ed25519` over the signed text of the key; key_id and key enter that text exactly as given.
[[nodiscard]] CoreResult<void> verify_signed_key(std::string_view ed25519, std::string_view key_id,
                                                 std::string_view key, SignedKeyKind kind,
                                                 std::string_view signature);

// session_from_bundle: checks the bundle and stores an outbound session under its device id text,
// replacing any held one. InvalidBundle for every failure, and the map is then unchanged.
[[nodiscard]] CoreResult<void> session_from_bundle(SessionMap& sessions, const OlmAccount& account,
                                                   const ClaimedKeys& bundle);

[[nodiscard]] bool has_session(const SessionMap& sessions, std::string_view device_id);

// olm_encrypt_for_device: NoSession (with the device id text) or AuthenticationFailed.
[[nodiscard]] CoreResult<OlmMessage> olm_encrypt_for_device(
    SessionMap& sessions, std::string_view device_id, std::span<const std::uint8_t> plaintext);

// olm_decrypt_from_device: a pre-key message is tried with the held session first, then as a new
// inbound session from `sender_curve25519`, which replaces the held one only when it decrypts.
// A normal message needs a held session: NoSession when there is none (for a well-formed text).
// Every other failure is AuthenticationFailed and leaves the map and the account unchanged.
[[nodiscard]] CoreResult<SecretBytes> olm_decrypt_from_device(
    SessionMap& sessions, OlmAccount& account, std::string_view device_id,
    std::string_view sender_curve25519, OlmMessageType type, std::string_view message_text);

}  // namespace nimbra
