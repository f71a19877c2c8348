// Test devices: an in-memory Olm account with its device id and session map, and the steps that
// connect two of them the way the server client does (claim a signed one-time key, build a
// session). Shared by the crypto tests, the envelope benchmark and the envelope fuzz target.
#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "crypto/identity.hpp"
#include "crypto/olm_account.hpp"
#include "crypto/uuid.hpp"

namespace nimbra::test_support {

inline constexpr std::array<std::uint8_t, 32> pickle_key = {
    1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
    17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
inline constexpr std::array<std::uint8_t, 32> other_pickle_key = {
    32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17,
    16, 15, 14, 13, 12, 11, 10, 9,  8,  7,  6,  5,  4,  3,  2,  1};

inline std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string text_of(const SecretBytes& b) {
    return std::string(b.span().begin(), b.span().end());
}

struct Device {
    OlmAccount account;
    Uuid id;
    SessionMap sessions;

    [[nodiscard]] std::string id_text() const { return id.to_string(); }
    [[nodiscard]] std::string curve25519() const { return account.identity_keys().curve25519; }
};

inline Device make_device() {
    auto account = OlmAccount::create();
    auto id = Uuid::new_v4();
    if (!account || !id) std::abort();
    return Device{std::move(*account), *id, {}};
}

// A bundle for `peer` as the server would hand it out: the first of its freshly signed keys.
inline ClaimedKeys claim_one_time_key(Device& peer) {
    const auto keys = signed_one_time_keys(peer.account, 1);
    if (!keys || keys->empty()) std::abort();
    const auto identity = peer.account.identity_keys();
    return ClaimedKeys{peer.id,
                       identity.ed25519,
                       identity.curve25519,
                       keys->front().key,
                       keys->front().key_id,
                       false,
                       keys->front().signature};
}

inline ClaimedKeys claim_fallback_key(Device& peer) {
    const auto fallback = signed_fallback_key(peer.account);
    if (!fallback) std::abort();
    const auto identity = peer.account.identity_keys();
    return ClaimedKeys{peer.id, identity.ed25519,   identity.curve25519, fallback->key, "",
                       true,    fallback->signature};
}

// Gives `from` an outbound session to `to`.
[[nodiscard]] inline bool connect(Device& from, Device& to) {
    return session_from_bundle(from.sessions, from.account, claim_one_time_key(to)).has_value();
}

// The Olm step alone: `from` encrypts `text` for `to`, which decrypts it.
inline CoreResult<SecretBytes> deliver(Device& from, Device& to, std::string_view text) {
    auto m = olm_encrypt_for_device(from.sessions, to.id_text(), bytes_of(text));
    if (!m) return tl::unexpected(m.error());
    return olm_decrypt_from_device(to.sessions, to.account, from.id_text(), from.curve25519(),
                                   m->type, m->text);
}

}  // namespace nimbra::test_support
