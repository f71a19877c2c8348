// The send path of ApiClient: one payload becomes one envelope per target device (every device of
// the recipient, then every other active device of the sender as an OwnCopy), all posted in one
// request. Also the helpers the send and inbox paths share: NFC, previews, the claim reader.
#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <utility>

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/stringpiece.h>

#include "client/api_client.hpp"
#include "client/messages.hpp"
#include "crypto/base64.hpp"
#include "crypto/fingerprint.hpp"
#include "crypto/primitives.hpp"
#include "crypto/tifinagh.hpp"

namespace nimbra {

// ---- shared helpers --------------------------------------------------------------------------

std::string text_message_json(std::string_view text) {
    return json::to_compact(TextMessage{std::string(text)});
}

std::string to_nfc(std::string_view utf8) {
    if (utf8.size() > static_cast<std::size_t>(INT32_MAX))
        return std::string(utf8);  // beyond ICU's lengths
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return std::string(utf8);
    const icu::StringPiece piece(utf8.data(), static_cast<std::int32_t>(utf8.size()));
    // Most texts are already composed; this check costs far less than a rewrite.
    if (nfc->isNormalizedUTF8(piece, status) && U_SUCCESS(status)) return std::string(utf8);
    status = U_ZERO_ERROR;
    std::string out;
    out.reserve(utf8.size());
    icu::StringByteSink<std::string> sink(&out);
    nfc->normalizeUTF8(0, piece, sink, nullptr, status);
    if (U_FAILURE(status)) {
        secure_wipe(out.data(), out.size());
        return std::string(utf8);
    }
    return out;
}

std::vector<std::string> tail_hex_pairs(std::span<const std::uint8_t> bytes, std::uint64_t n) {
    static constexpr char digits[] = "0123456789ABCDEF";
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(n, bytes.size()));
    std::vector<std::string> pairs;
    pairs.reserve(take);
    for (const std::uint8_t b : bytes.last(take))
        pairs.push_back({digits[b >> 4], digits[b & 0x0F]});
    return pairs;
}

std::string tail_hex_text(std::span<const std::uint8_t> bytes, std::uint64_t n) {
    std::string out;
    for (const auto& pair : tail_hex_pairs(bytes, n)) {
        if (!out.empty()) out += ' ';
        out += pair;
    }
    return out;
}

std::string tifinagh_preview(std::span<const std::uint8_t> bytes) {
    // Base32 writes 8 symbols per 5 input bytes, each group on its own, so the first 48 symbols
    // are exactly the text of the first 30 bytes; the rest of the envelope need not be encoded.
    constexpr std::size_t preview_input = 48 / 8 * 5;
    return tifinagh_base32(bytes.first(std::min(bytes.size(), preview_input)));
}

SealPreview seal_preview(std::span<const std::uint8_t> envelope, const MessageId& message_id,
                         std::uint64_t size) {
    return SealPreview{tail_hex_text(envelope, 16), tifinagh_preview(envelope), message_id, size};
}

std::uint64_t unix_time_ms(std::chrono::system_clock::time_point now) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

json::ReadResult<std::vector<ClaimedKeys>> read_claimed_keys_list(const json::Value& devices) {
    return json::from_value<std::vector<ClaimedKeys>>(devices);
}

// ---- send ------------------------------------------------------------------------------------

namespace {

tl::unexpected<std::string> fail(std::string text) {
    return tl::unexpected(std::move(text));
}

// The own other devices from GET "/v1/devices": every entry but a revoked one and this device.
// An entry that is no object, or has no "device_id" text, still counts (with the empty id).
ClientResult<void> append_own_targets(ApiClient& client, std::vector<SendTarget>& targets) {
    auto reply =
        client.fetch_json(client.request(HttpMethod::Get, "/v1/devices", ApiClient::Auth::Bearer));
    if (!reply) return fail(std::move(reply.error()));
    const json::Value::Array* devices = (*reply)["devices"].if_array();
    if (devices == nullptr) return {};
    const std::string own = client.state().device_id->to_string();
    const Uuid own_user = *client.state().user_id;
    for (const json::Value& entry : *devices) {
        const bool* revoked = entry["revoked"].if_bool();
        if (revoked != nullptr && *revoked) continue;
        std::string id = entry.string_or_empty("device_id");
        if (id == own) continue;
        targets.push_back(SendTarget{std::move(id), own_user, EnvelopeKind::OwnCopy});
    }
    return {};
}

// Claims the key bundles of every device of `user`; each entry records its key and, when no
// session is held for it yet, gets one. One entry that is refused fails the whole claim.
ClientResult<void> claim_bundles(ApiClient& client, const Uuid& user) {
    auto reply = client.fetch_json(client.request(
        HttpMethod::Get, "/v1/keys/bundle/" + user.to_string(), ApiClient::Auth::Bearer));
    if (!reply) return fail(std::move(reply.error()));
    auto entries = read_claimed_keys_list((*reply)["devices"]);
    if (!entries) return fail(std::move(entries.error()));
    for (const ClaimedKeys& entry : *entries) {
        std::string id = entry.device_id.to_string();
        client.state().peer_curve_keys.insert_or_assign(id, entry.curve25519);
        if (has_session(client.sessions(), id)) continue;
        if (auto made = session_from_bundle(client.sessions(), client.account(), entry); !made)
            return fail(core_error_display(made.error()));
    }
    return {};
}

// Wipes the normalized plaintext when the send ends, whichever way it ends.
struct WipeOnExit {
    std::string& text;
    ~WipeOnExit() { secure_wipe(text.data(), text.size()); }
};

}  // namespace

ClientResult<MessageId> ApiClient::send_text(std::string_view to, std::string_view text) {
    std::string payload = text_message_json(text);
    WipeOnExit wipe{payload};
    return send_payload(to, EnvelopeKind::Text, payload, text.size());
}

ClientResult<MessageId> ApiClient::send_payload(std::string_view to, EnvelopeKind kind,
                                                std::string_view payload, std::uint64_t size) {
    emit_event(ClientEvent::Encrypting{});

    auto contact = fetch_contact(to);
    if (!contact) return fail(std::move(contact.error()));
    if (!state_.user_id || !state_.device_id) return fail("not enrolled");

    const std::array<Uuid, 2> members{*state_.user_id, contact->user_id};
    const ConversationId conversation = id_set_fingerprint(members);
    std::string plaintext = to_nfc(payload);
    WipeOnExit wipe{plaintext};
    const std::span<const std::uint8_t> plain(
        reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size());

    std::vector<SendTarget> targets;
    targets.reserve(contact->devices.size());
    for (const auto& [device_id, device] : contact->devices)
        targets.push_back(SendTarget{device_id, contact->user_id, kind});
    if (auto own = append_own_targets(*this, targets); !own) return fail(std::move(own.error()));

    // The envelopes draw their ids, keys and nonces from the random source; a source that is
    // already failing ends the send before any session or counter changes.
    std::array<std::uint8_t, 16> probe{};
    if (!fill_random(probe)) return fail(core_error_display(CoreError::Kind::Rng));

    OutgoingEnvelopes body;
    body.envelopes.reserve(targets.size());
    std::optional<SealPreview> preview;
    for (const SendTarget& target : targets) {
        if (!has_session(sessions_, target.device_id)) {
            if (auto claimed = claim_bundles(*this, target.user_id); !claimed)
                return fail(std::move(claimed.error()));
            if (!has_session(sessions_, target.device_id))
                return fail("no key bundle for device " + target.device_id);
        }
        const std::uint64_t counter = ++state_.counters[target.device_id];
        const auto recipient = Uuid::parse(target.device_id);
        if (!recipient)
            return fail("UUID parsing failed: " + json::uuid_parse_reason(target.device_id));
        auto sealed = seal_envelope(sessions_, profile_index_, target.kind, conversation,
                                    *state_.device_id, *recipient, counter,
                                    unix_time_ms(std::chrono::system_clock::now()), plain);
        if (!sealed) return fail(core_error_display(sealed.error()));
        if (!preview) preview = seal_preview(sealed->bytes, sealed->message_id, size);
        body.envelopes.push_back(
            OutgoingEnvelope{*recipient, base64_encode(sealed->bytes, Padding::Padded)});
    }
    if (targets.empty()) return fail("recipient has no devices");

    const MessageId id = preview->message_id;
    emit_event(ClientEvent::CiphertextReady{*preview});
    emit_event(ClientEvent::TifinaghReady{*preview});
    emit_event(ClientEvent::Transmitting{id});

    auto post = request(HttpMethod::Post, "/v1/messages", Auth::Bearer);
    post.json_body(json::to_compact(body));
    auto reply = send_unjudged(post, ReplyBody::Skip);
    if (!reply) return fail(report_error_event(id, std::move(reply.error())));
    if (reply->status >= 200 && reply->status <= 299) {
        emit_event(ClientEvent::Accepted{id});
        return id;
    }
    std::string text = "server status " + status_code_text(reply->status);
    emit_event(ClientEvent::NotSent{id, text});
    return fail(std::move(text));
}

}  // namespace nimbra
