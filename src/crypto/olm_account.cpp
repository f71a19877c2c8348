#include "crypto/olm_account.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <new>
#include <string_view>

#include <olm/olm.h>
#include <sodium.h>

#include "crypto/base64.hpp"
#include "crypto/primitives.hpp"

namespace nimbra {
namespace {

using AccountPtr = std::unique_ptr<::OlmAccount, detail::OlmFree>;
using SessionPtr = std::unique_ptr<::OlmSession, detail::OlmFree>;

AccountPtr new_account() {
    return AccountPtr(olm_account(::operator new(olm_account_size())));
}
SessionPtr new_session() {
    return SessionPtr(olm_session(::operator new(olm_session_size())));
}

// A broken libolm invariant (a buffer of the length libolm itself asked for was refused) is a
// programmer error, not outside input.
void check(std::size_t result) {
    if (result == olm_error()) std::abort();
}

constexpr std::size_t to_olm_type(OlmMessageType t) {
    return t == OlmMessageType::PreKey ? OLM_MESSAGE_TYPE_PRE_KEY : OLM_MESSAGE_TYPE_MESSAGE;
}

// The bytes of a Base64 text as libolm wants them: a mutable copy, since libolm decodes in place.
// Wiped on release because unpickling leaves the decrypted pickle in it.
SecretBytes scratch_copy(std::string_view text) {
    return SecretBytes(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// libolm's two-step output: ask for the length, then have it fill a buffer of that length.
template <typename Fill>
std::string olm_text(std::size_t length, Fill fill) {
    std::string out(length, '\0');
    const std::size_t n = fill(out.data(), out.size());
    check(n);
    out.resize(n);
    return out;
}

// libolm decrypts the pickle in place; the scratch copy takes the plaintext pickle with it.
template <typename Object, typename Unpickle>
bool unpickle_into(Object* object, std::string_view pickle, PickleKey key, Unpickle unpickle) {
    SecretBytes buf = scratch_copy(pickle);
    return unpickle(object, key.data(), key.size(), buf.data(), buf.size()) != olm_error();
}

CoreResult<SecretBytes> random_bytes(std::size_t n) {
    SecretBytes r(n);
    if (!fill_random(r.span())) return core_fail(CoreError::Kind::Rng);
    return r;
}

// libolm's key listings are small JSON objects without escapes, e.g.
// {"curve25519":{"AAAAAQ":"<key>","AAAAAg":"<key>"}}; these are the quoted strings in order.
std::vector<std::string_view> quoted_strings(std::string_view json) {
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    while ((pos = json.find('"', pos)) != std::string_view::npos) {
        const std::size_t end = json.find('"', pos + 1);
        if (end == std::string_view::npos) break;
        out.push_back(json.substr(pos + 1, end - pos - 1));
        pos = end + 1;
    }
    return out;
}

// The key listing after its "curve25519" label: pairs of Base64 key id (4 big-endian bytes) and
// key.
std::vector<UnpublishedKey> parse_key_listing(std::string_view json) {
    const auto strings = quoted_strings(json);
    std::vector<UnpublishedKey> keys;
    for (std::size_t i = 1; i + 1 < strings.size(); i += 2) {
        const auto id = base64_decode(strings[i]);
        const auto key = base64_decode(strings[i + 1]);
        if (!id || id->size() != 4 || !key || key->size() != 32) std::abort();
        UnpublishedKey k;
        k.id = std::uint64_t{(*id)[0]} << 24 | std::uint64_t{(*id)[1]} << 16 |
               std::uint64_t{(*id)[2]} << 8 | std::uint64_t{(*id)[3]};
        std::copy(key->begin(), key->end(), k.key.begin());
        keys.push_back(k);
    }
    return keys;
}

// Whether `key` is a point of small order, for which X25519 yields the all-zero shared secret
// whatever the other side's scalar. libolm accepts such keys; a session built on them would have
// a root key anyone can compute. The scalar is fixed and public: only the zero test matters.
bool yields_no_shared_secret(const Curve25519Key& key) {
    static constexpr std::array<std::uint8_t, 32> scalar = {
        0x70, 0x1f, 0x2e, 0x3d, 0x4c, 0x5b, 0x6a, 0x79, 0x88, 0x97, 0xa6,
        0xb5, 0xc4, 0xd3, 0xe2, 0xf1, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55,
        0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x4f};
    std::array<std::uint8_t, 32> out{};
    if (!sodium_ready()) return true;
    // crypto_scalarmult refuses exactly when the product is the all-zero point.
    const bool refused = crypto_scalarmult(out.data(), scalar.data(), key.data()) != 0;
    sodium_memzero(out.data(), out.size());
    return refused;
}

}  // namespace

namespace detail {
void OlmFree::operator()(::OlmAccount* p) const noexcept {
    if (p == nullptr) return;
    olm_clear_account(p);
    secure_wipe(p, olm_account_size());
    ::operator delete(p);
}
void OlmFree::operator()(::OlmSession* p) const noexcept {
    if (p == nullptr) return;
    olm_clear_session(p);
    secure_wipe(p, olm_session_size());
    ::operator delete(p);
}
}  // namespace detail

// ---- message texts ---------------------------------------------------------------------------

namespace {

// Standard alphabet value of each byte, -1 outside it.
constexpr std::array<std::int8_t, 256> base64_values = [] {
    std::array<std::int8_t, 256> t{};
    t.fill(-1);
    constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i)
        t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return t;
}();

int base64_value(char c) {
    return base64_values[static_cast<unsigned char>(c)];
}

// Whether `text` is already strict unpadded Base64, the form libolm writes: the common case, which
// then needs no decoding and re-encoding.
bool is_strict_unpadded(std::string_view text) {
    if (text.empty() || text.size() % 4 == 1) return false;
    int all = 0;
    for (char c : text) all |= base64_value(c);
    if (all < 0) return false;
    const int unused_bits = text.size() % 4 == 2 ? 4 : text.size() % 4 == 3 ? 2 : 0;
    return (base64_value(text.back()) & ((1 << unused_bits) - 1)) == 0;
}

}  // namespace

std::optional<OlmMessage> canonical_olm_message(OlmMessageType type, std::string_view text) {
    if (is_strict_unpadded(text)) return OlmMessage{type, std::string(text)};
    const auto bytes = base64_decode(text);
    if (!bytes || bytes->empty()) return std::nullopt;
    return OlmMessage{type, base64_encode(*bytes, Padding::Unpadded)};
}

bool olm_message_well_formed(const OlmMessage& message) {
    const OlmSession probe = OlmSession::blank();
    SecretBytes buf = scratch_copy(message.text);
    return olm_decrypt_max_plaintext_length(probe.s_.get(), to_olm_type(message.type), buf.data(),
                                            buf.size()) != olm_error();
}

// ---- sessions --------------------------------------------------------------------------------

OlmSession OlmSession::blank() {
    return OlmSession(new_session());
}

CoreResult<OlmSession> OlmSession::from_pickle(std::string_view pickle, PickleKey key) {
    SessionPtr s = new_session();
    if (!unpickle_into(s.get(), pickle, key, olm_unpickle_session))
        return core_fail(CoreError::Kind::Pickle);
    return OlmSession(std::move(s));
}

std::string OlmSession::pickle(PickleKey key) const {
    return olm_text(olm_pickle_session_length(s_.get()), [&](void* out, std::size_t length) {
        return olm_pickle_session(s_.get(), key.data(), key.size(), out, length);
    });
}

CoreResult<OlmMessage> OlmSession::encrypt(std::span<const std::uint8_t> plaintext) {
    const std::size_t type = olm_encrypt_message_type(s_.get());
    if (type == olm_error()) return core_fail(CoreError::Kind::AuthenticationFailed);
    auto random = random_bytes(olm_encrypt_random_length(s_.get()));
    if (!random) return core_fail(CoreError::Kind::AuthenticationFailed);
    std::string text(olm_encrypt_message_length(s_.get(), plaintext.size()), '\0');
    const std::size_t n = olm_encrypt(s_.get(), plaintext.data(), plaintext.size(), random->data(),
                                      random->size(), text.data(), text.size());
    if (n == olm_error()) return core_fail(CoreError::Kind::AuthenticationFailed);
    text.resize(n);
    return OlmMessage{
        type == OLM_MESSAGE_TYPE_PRE_KEY ? OlmMessageType::PreKey : OlmMessageType::Normal,
        std::move(text)};
}

CoreResult<SecretBytes> OlmSession::decrypt(const OlmMessage& message) {
    const std::size_t type = to_olm_type(message.type);
    SecretBytes probe = scratch_copy(message.text);
    const std::size_t max =
        olm_decrypt_max_plaintext_length(s_.get(), type, probe.data(), probe.size());
    if (max == olm_error()) return core_fail(CoreError::Kind::AuthenticationFailed);
    SecretBytes buf = scratch_copy(message.text);
    std::vector<std::uint8_t> out(max);
    const std::size_t n =
        olm_decrypt(s_.get(), type, buf.data(), buf.size(), out.data(), out.size());
    if (n == olm_error()) {
        wipe_vector(out);
        return core_fail(CoreError::Kind::AuthenticationFailed);
    }
    // Shrinking keeps the allocation, so SecretBytes still wipes every byte libolm wrote.
    out.resize(n);
    return SecretBytes(std::move(out));
}

std::string OlmSession::session_id() const {
    return olm_text(olm_session_id_length(s_.get()), [&](void* out, std::size_t length) {
        return olm_session_id(s_.get(), out, length);
    });
}

bool OlmSession::has_received_message() const {
    return olm_session_has_received_message(s_.get()) != 0;
}

// ---- accounts --------------------------------------------------------------------------------

CoreResult<OlmAccount> OlmAccount::create() {
    AccountPtr a = new_account();
    auto random = random_bytes(olm_create_account_random_length(a.get()));
    if (!random) return tl::unexpected(random.error());
    if (olm_create_account(a.get(), random->data(), random->size()) == olm_error())
        return core_fail(CoreError::Kind::Rng);
    return OlmAccount(std::move(a));
}

CoreResult<OlmAccount> OlmAccount::from_pickle(std::string_view pickle, PickleKey key) {
    AccountPtr a = new_account();
    if (!unpickle_into(a.get(), pickle, key, olm_unpickle_account))
        return core_fail(CoreError::Kind::Pickle);
    return OlmAccount(std::move(a));
}

std::string OlmAccount::pickle(PickleKey key) const {
    return olm_text(olm_pickle_account_length(a_.get()), [&](void* out, std::size_t length) {
        return olm_pickle_account(a_.get(), key.data(), key.size(), out, length);
    });
}

IdentityKeys OlmAccount::identity_keys() const {
    const std::string json =
        olm_text(olm_account_identity_keys_length(a_.get()), [&](void* out, std::size_t length) {
            return olm_account_identity_keys(a_.get(), out, length);
        });
    IdentityKeys keys;
    const auto strings = quoted_strings(json);
    for (std::size_t i = 0; i + 1 < strings.size(); i += 2) {
        if (strings[i] == "curve25519") keys.curve25519 = strings[i + 1];
        if (strings[i] == "ed25519") keys.ed25519 = strings[i + 1];
    }
    return keys;
}

std::string OlmAccount::sign(std::string_view message) const {
    return olm_text(olm_account_signature_length(a_.get()), [&](void* out, std::size_t length) {
        return olm_account_sign(a_.get(), message.data(), message.size(), out, length);
    });
}

CoreResult<void> OlmAccount::generate_one_time_keys(std::size_t count) {
    if (count == 0) return {};
    auto random = random_bytes(olm_account_generate_one_time_keys_random_length(a_.get(), count));
    if (!random) return tl::unexpected(random.error());
    if (olm_account_generate_one_time_keys(a_.get(), count, random->data(), random->size()) ==
        olm_error())
        return core_fail(CoreError::Kind::Rng);
    return {};
}

CoreResult<void> OlmAccount::generate_fallback_key() {
    auto random = random_bytes(olm_account_generate_fallback_key_random_length(a_.get()));
    if (!random) return tl::unexpected(random.error());
    if (olm_account_generate_fallback_key(a_.get(), random->data(), random->size()) == olm_error())
        return core_fail(CoreError::Kind::Rng);
    return {};
}

std::vector<UnpublishedKey> OlmAccount::unpublished_one_time_keys() const {
    return parse_key_listing(
        olm_text(olm_account_one_time_keys_length(a_.get()), [&](void* out, std::size_t length) {
            return olm_account_one_time_keys(a_.get(), out, length);
        }));
}

std::optional<UnpublishedKey> OlmAccount::unpublished_fallback_key() const {
    const auto keys = parse_key_listing(olm_text(
        olm_account_unpublished_fallback_key_length(a_.get()), [&](void* out, std::size_t length) {
            return olm_account_unpublished_fallback_key(a_.get(), out, length);
        }));
    if (keys.empty()) return std::nullopt;
    return keys.front();
}

void OlmAccount::mark_keys_as_published() {
    olm_account_mark_keys_as_published(a_.get());
}

CoreResult<OlmSession> OlmAccount::create_outbound_session(
    const Curve25519Key& their_identity, const Curve25519Key& their_one_time) const {
    if (yields_no_shared_secret(their_identity) || yields_no_shared_secret(their_one_time))
        return core_fail(CoreError::Kind::InvalidBundle);
    const std::string identity = base64_encode(their_identity, Padding::Unpadded);
    const std::string one_time = base64_encode(their_one_time, Padding::Unpadded);
    SessionPtr s = new_session();
    auto random = random_bytes(olm_create_outbound_session_random_length(s.get()));
    if (!random) return core_fail(CoreError::Kind::InvalidBundle);
    if (olm_create_outbound_session(s.get(), a_.get(), identity.data(), identity.size(),
                                    one_time.data(), one_time.size(), random->data(),
                                    random->size()) == olm_error())
        return core_fail(CoreError::Kind::InvalidBundle);
    return OlmSession(std::move(s));
}

CoreResult<InboundSession> OlmAccount::create_inbound_session(const Curve25519Key& their_identity,
                                                              const OlmMessage& pre_key_message) {
    if (pre_key_message.type != OlmMessageType::PreKey)
        return core_fail(CoreError::Kind::AuthenticationFailed);
    const std::string identity = base64_encode(their_identity, Padding::Unpadded);
    SessionPtr s = new_session();
    // Not olm_create_inbound_session_from: libolm 3.2 reads through a null pointer when a pre-key
    // message without an identity key field is checked against a given key. Without a given key
    // it insists on the field, and the sender is then compared separately.
    SecretBytes buf = scratch_copy(pre_key_message.text);
    if (olm_create_inbound_session(s.get(), a_.get(), buf.data(), buf.size()) == olm_error())
        return core_fail(CoreError::Kind::AuthenticationFailed);
    buf = scratch_copy(pre_key_message.text);
    if (olm_matches_inbound_session_from(s.get(), identity.data(), identity.size(), buf.data(),
                                         buf.size()) != 1)
        return core_fail(CoreError::Kind::AuthenticationFailed);
    OlmSession session(std::move(s));
    auto plaintext = session.decrypt(pre_key_message);
    if (!plaintext) return tl::unexpected(plaintext.error());
    // Fails harmlessly when the peer used the fallback key, which stays until it is replaced.
    (void)olm_remove_one_time_keys(a_.get(), session.s_.get());
    return InboundSession{std::move(session), std::move(*plaintext)};
}

}  // namespace nimbra
