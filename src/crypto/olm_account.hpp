// OlmAccount, OlmSession: move-only owners of libolm's account and session objects, the one place
// that talks to libolm. Every call that can fail returns a CoreResult; the error kind is the one
// the calling layer reports, so callers pass it on unchanged.
//
// Sections: message texts, sessions, accounts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/core_error.hpp"
#include "crypto/secret_bytes.hpp"

// libolm's C object types; only olm_account.cpp sees their definition.
struct OlmAccount;
struct OlmSession;

namespace nimbra {

// The 32-byte key under which accounts and sessions are pickled (a setting of the installation).
using PickleKey = std::span<const std::uint8_t, 32>;
using Curve25519Key = std::array<std::uint8_t, 32>;

// ---- message texts ---------------------------------------------------------------------------

// The type byte the envelope carries: 1 for a pre-key message, 0 for a normal one.
enum class OlmMessageType : std::uint8_t { Normal = 0, PreKey = 1 };

struct OlmMessage {
    OlmMessageType type = OlmMessageType::Normal;
    std::string text;  // standard Base64, unpadded
};

// Reads a message text written with or without padding into the canonical unpadded form; nullopt
// for text that is not strict Base64 (foreign characters, wrong padding, non-zero trailing bits).
[[nodiscard]] std::optional<OlmMessage> canonical_olm_message(OlmMessageType type,
                                                              std::string_view text);

// Whether libolm can parse `message` as its type (structure only, nothing is decrypted).
[[nodiscard]] bool olm_message_well_formed(const OlmMessage& message);

// ---- sessions --------------------------------------------------------------------------------

namespace detail {
struct OlmFree {
    void operator()(::OlmAccount* p) const noexcept;
    void operator()(::OlmSession* p) const noexcept;
};
}  // namespace detail

class OlmAccount;

class OlmSession {
  public:
    OlmSession(OlmSession&&) noexcept = default;
    OlmSession& operator=(OlmSession&&) noexcept = default;

    // Restores a session from its encrypted pickle text; Pickle for a damaged text or another key.
    [[nodiscard]] static CoreResult<OlmSession> from_pickle(std::string_view pickle, PickleKey key);
    // The encrypted pickle text. libolm's intermediate plaintext never leaves libolm's own buffer.
    [[nodiscard]] std::string pickle(PickleKey key) const;

    // Encrypts and advances the ratchet. A pre-key message until the session has decrypted one
    // from the peer. AuthenticationFailed when libolm fails (or no randomness is available).
    [[nodiscard]] CoreResult<OlmMessage> encrypt(std::span<const std::uint8_t> plaintext);
    // Decrypts; on failure the session is unchanged and the result is AuthenticationFailed.
    [[nodiscard]] CoreResult<SecretBytes> decrypt(const OlmMessage& message);

    // The same text at both ends of a session (not secret).
    [[nodiscard]] std::string session_id() const;
    [[nodiscard]] bool has_received_message() const;

  private:
    friend class OlmAccount;
    friend bool olm_message_well_formed(const OlmMessage&);
    explicit OlmSession(std::unique_ptr<::OlmSession, detail::OlmFree> s) : s_(std::move(s)) {}
    // An empty session object: enough for libolm to parse a message, never to decrypt one.
    static OlmSession blank();

    std::unique_ptr<::OlmSession, detail::OlmFree> s_;
};

// ---- accounts --------------------------------------------------------------------------------

struct IdentityKeys {
    std::string curve25519;  // unpadded Base64 of the 32-byte Curve25519 identity key
    std::string ed25519;     // unpadded Base64 of the 32-byte Ed25519 signing key
};

struct UnpublishedKey {
    std::uint64_t id = 0;  // libolm's ids are 32-bit; kept wide as the key id text needs
    Curve25519Key key{};
};

struct InboundSession {
    OlmSession session;
    SecretBytes plaintext;
};

class OlmAccount {
  public:
    OlmAccount(OlmAccount&&) noexcept = default;
    OlmAccount& operator=(OlmAccount&&) noexcept = default;

    // A fresh account with new identity keys from libsodium's random source; Rng when it fails.
    [[nodiscard]] static CoreResult<OlmAccount> create();
    // Pickle for a damaged text or another key.
    [[nodiscard]] static CoreResult<OlmAccount> from_pickle(std::string_view pickle, PickleKey key);
    [[nodiscard]] std::string pickle(PickleKey key) const;

    [[nodiscard]] IdentityKeys identity_keys() const;
    // Ed25519 signature of `message`, unpadded Base64 (86 characters).
    [[nodiscard]] std::string sign(std::string_view message) const;

    // Rng when no randomness is available; the account is then unchanged.
    [[nodiscard]] CoreResult<void> generate_one_time_keys(std::size_t count);
    [[nodiscard]] CoreResult<void> generate_fallback_key();
    // In libolm's order, which is not sorted.
    [[nodiscard]] std::vector<UnpublishedKey> unpublished_one_time_keys() const;
    [[nodiscard]] std::optional<UnpublishedKey> unpublished_fallback_key() const;
    // Marks every one-time key and the fallback key as published.
    void mark_keys_as_published();

    // An outbound session to a peer's identity key and claimed one-time (or fallback) key.
    // InvalidBundle when either key yields no shared secret or libolm refuses.
    [[nodiscard]] CoreResult<OlmSession> create_outbound_session(
        const Curve25519Key& their_identity, const Curve25519Key& their_one_time) const;
    // An inbound session from a pre-key message that must come from `their_identity`, together
    // with the message's plaintext. The one-time key it used is removed only when the message
    // decrypts; on any failure (AuthenticationFailed) the account is unchanged.
    [[nodiscard]] CoreResult<InboundSession> create_inbound_session(
        const Curve25519Key& their_identity, const OlmMessage& pre_key_message);

  private:
    explicit OlmAccount(std::unique_ptr<::OlmAccount, detail::OlmFree> a) : a_(std::move(a)) {}

    std::unique_ptr<::OlmAccount, detail::OlmFree> a_;
};

}  // namespace nimbra
