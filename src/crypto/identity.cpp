/*
 * Connects the libolm wrapper to the rest of the library. It moves sessions to and from pickles,
 * produces signed fallback and one-time keys for publishing, checks a claimed peer bundle and
 * opens an outbound session from it, and runs the Olm encrypt and decrypt step for one peer
 * device. Keys travel as Base64 text, and signatures cover the strings built by signed_text, so
 * signing and verifying must build identical text. A caller's SessionMap gains or replaces entries
 * in two places: session_from_bundle and a successful new inbound pre-key session.
 */
#include "crypto/identity.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "crypto/base64.hpp"
#include "crypto/primitives.hpp"

namespace nimbra {
namespace {

// A Curve25519 key text: 43 characters unpadded or 44 with one "=", exactly 32 bytes.
std::optional<Curve25519Key> curve_key_from_text(std::string_view text) {
    // A 32-byte key is 43 Base64 characters unpadded or 44 with one '='. Any other length is
    // rejected before decoding.
    if (text.size() != 43 && text.size() != 44) return std::nullopt;
    const auto bytes = base64_decode(text);
    if (!bytes || bytes->size() != 32) return std::nullopt;
    Curve25519Key key{};
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
}

std::string key_id_text(std::uint64_t id) {
    std::array<std::uint8_t, 8> be{};
    // The bytes are big-endian: id 1 gives seven zero bytes followed by 01.
    for (std::size_t i = 0; i < 8; ++i) be[i] = static_cast<std::uint8_t>(id >> (56 - 8 * i));
    // Eight bytes encode to 11 unpadded characters; id 1 becomes AAAAAAAAAAE.
    return base64_encode(be, Padding::Unpadded);
}

std::string key_text(const Curve25519Key& key) {
    return base64_encode(key, Padding::Unpadded);
}

std::string signed_text(SignedKeyKind kind, std::string_view key_id, std::string_view key) {
    // A fallback key's text is "fbk:" + key, and the key id is ignored. A one-time key's text is
    // "otk:" + id + ":" + key.
    std::string text = kind == SignedKeyKind::Fallback ? "fbk:" : "otk:";
    if (kind == SignedKeyKind::OneTime) {
        text += key_id;
        text += ':';
    }
    text += key;
    return text;
}

}  // namespace

CoreResult<OlmAccount> account_from_pickle(std::string_view pickle, PickleKey key) {
    return OlmAccount::from_pickle(pickle, key);
}

SessionPickles pickle_sessions(const SessionMap& sessions, PickleKey key) {
    SessionPickles out;
    out.reserve(sessions.size());
    // Device id texts are copied unchanged, so unpickle_sessions restores the same keys.
    for (const auto& [device, session] : sessions) out.emplace(device, session.pickle(key));
    return out;
}

CoreResult<SessionMap> unpickle_sessions(const SessionPickles& pickles, PickleKey key) {
    SessionMap out;
    out.reserve(pickles.size());
    // Returns on the first bad pickle and discards the partly filled map, so the caller gets all
    // sessions or none.
    for (const auto& [device, pickle] : pickles) {
        auto session = OlmSession::from_pickle(pickle, key);
        if (!session) return tl::unexpected(session.error());
        out.insert_or_assign(device, std::move(*session));
    }
    return out;
}

CoreResult<SignedFallbackKey> signed_fallback_key(OlmAccount& account) {
    // A generation error is passed through before the account is read.
    if (auto made = account.generate_fallback_key(); !made) return tl::unexpected(made.error());
    const auto fallback = account.unpublished_fallback_key();
    // libolm lists a fallback key it has just generated as unpublished.
    if (!fallback) std::abort();
    SignedFallbackKey out;
    out.key = key_text(fallback->key);
    // The signature covers the "fbk:" text of the Base64 key, so a verifier must rebuild it from
    // that same text.
    out.signature = account.sign(signed_text(SignedKeyKind::Fallback, {}, out.key));
    account.mark_keys_as_published();
    return out;
}

CoreResult<std::vector<SignedOneTimeKey>> signed_one_time_keys(OlmAccount& account,
                                                               std::size_t count) {
    if (auto made = account.generate_one_time_keys(count); !made)
        return tl::unexpected(made.error());
    std::vector<SignedOneTimeKey> out;
    // Returns every unpublished key, not just the `count` new ones.
    for (const auto& k : account.unpublished_one_time_keys()) {
        SignedOneTimeKey s;
        s.key_id = key_id_text(k.id);
        s.key = key_text(k.key);
        s.signature = account.sign(signed_text(SignedKeyKind::OneTime, s.key_id, s.key));
        out.push_back(std::move(s));
    }
    // Sorting uses the defaulted ordering: key id text, then key, then signature.
    std::sort(out.begin(), out.end());
    account.mark_keys_as_published();
    return out;
}

CoreResult<void> verify_signed_key(std::string_view ed25519, std::string_view key_id,
                                   std::string_view key, SignedKeyKind kind,
                                   std::string_view signature) {
    // The Ed25519 key must decode to 32 bytes and the signature to 64. Either mismatch is
    // InvalidBundle before any verification.
    const auto public_key = base64_decode(ed25519);
    if (!public_key || public_key->size() != 32) return core_fail(CoreError::Kind::InvalidBundle);
    const auto sig = base64_decode(signature);
    if (!sig || sig->size() != 64) return core_fail(CoreError::Kind::InvalidBundle);
    const std::string text = signed_text(kind, key_id, key);
    // Strict verification: libsodium refuses non-canonical signatures and small-order keys.
    if (!ed25519_verify(*public_key,
                        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                        *sig))
        return core_fail(CoreError::Kind::InvalidBundle);
    return {};
}

CoreResult<void> session_from_bundle(SessionMap& sessions, const OlmAccount& account,
                                     const ClaimedKeys& bundle) {
    // The signature is checked before either Curve25519 key is parsed. Nothing is stored until
    // every step succeeds.
    if (auto ok = verify_signed_key(
            bundle.ed25519, bundle.key_id, bundle.one_time_key,
            bundle.used_fallback ? SignedKeyKind::Fallback : SignedKeyKind::OneTime,
            bundle.signature);
        !ok)
        return ok;
    const auto identity = curve_key_from_text(bundle.curve25519);
    if (!identity) return core_fail(CoreError::Kind::InvalidBundle);
    const auto one_time = curve_key_from_text(bundle.one_time_key);
    if (!one_time) return core_fail(CoreError::Kind::InvalidBundle);
    auto session = account.create_outbound_session(*identity, *one_time);
    if (!session) return core_fail(CoreError::Kind::InvalidBundle);
    sessions.insert_or_assign(bundle.device_id.to_string(), std::move(*session));
    return {};
}

bool has_session(const SessionMap& sessions, std::string_view device_id) {
    return sessions.find(device_id) != sessions.end();
}

CoreResult<OlmMessage> olm_encrypt_for_device(SessionMap& sessions, std::string_view device_id,
                                              std::span<const std::uint8_t> plaintext) {
    const auto it = sessions.find(device_id);
    // The device id text is copied into the error so the caller can report which device has no
    // session.
    if (it == sessions.end()) return tl::unexpected(CoreError::no_session(std::string(device_id)));
    return it->second.encrypt(plaintext);
}

CoreResult<SecretBytes> olm_decrypt_from_device(SessionMap& sessions, OlmAccount& account,
                                                std::string_view device_id,
                                                std::string_view sender_curve25519,
                                                OlmMessageType type,
                                                std::string_view message_text) {
    // A text that cannot be made canonical gives AuthenticationFailed before any session lookup.
    const auto message = canonical_olm_message(type, message_text);
    if (!message) return core_fail(CoreError::Kind::AuthenticationFailed);
    const auto it = sessions.find(device_id);

    if (type == OlmMessageType::Normal) {
        if (it == sessions.end()) {
            // With no session, NoSession is returned only for well-formed text; malformed text is
            // AuthenticationFailed.
            if (!olm_message_well_formed(*message))
                return core_fail(CoreError::Kind::AuthenticationFailed);
            return tl::unexpected(CoreError::no_session(std::string(device_id)));
        }
        return it->second.decrypt(*message);
    }

    // A held session whose pre-key message the peer sent before seeing our reply still decrypts it.
    if (it != sessions.end()) {
        // If this try fails, the failure is dropped and the message falls through to a new inbound
        // session.
        if (auto plaintext = it->second.decrypt(*message)) return plaintext;
    }
    const auto identity = curve_key_from_text(sender_curve25519);
    if (!identity) return core_fail(CoreError::Kind::AuthenticationFailed);
    // create_inbound_session both builds the session and decrypts, and the map changes only after
    // it succeeds.
    auto inbound = account.create_inbound_session(*identity, *message);
    if (!inbound) return core_fail(CoreError::Kind::AuthenticationFailed);
    sessions.insert_or_assign(std::string(device_id), std::move(inbound->session));
    return std::move(inbound->plaintext);
}

}  // namespace nimbra
