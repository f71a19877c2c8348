// The receiving half of ApiClient: fetch every envelope queued for this device, open the new
// ones from senders that check out, and acknowledge what was handled so the server drops it.
#include <algorithm>
#include <utility>

#include "client/api_client.hpp"
#include "client/messages.hpp"
#include "crypto/base64.hpp"
#include "json/free_value.hpp"

namespace nimbra {

json::ReadResult<std::vector<QueuedEnvelope>> read_queued_envelopes(const json::Value& envelopes) {
    return json::from_value<std::vector<QueuedEnvelope>>(envelopes);
}

namespace {

// Where the sender device id sits in an envelope header.
constexpr std::size_t header_sender_offset = 40;
constexpr std::size_t header_sender_end = header_sender_offset + 16;

enum class Outcome : std::uint8_t {
    Acknowledge,    // handled, opened or not: the server may drop it
    LeaveForLater,  // the sender could not be looked up; the server delivers it again
};

bool contact_lists(const PersistedState& state, const std::string& username,
                   const std::string& device) {
    const auto contact = state.contacts.find(username);
    return contact != state.contacts.end() && contact->second.devices.contains(device);
}

// The key to open with: the pinned key of the device, or on first contact the key the server
// offers (pinned at once), or one learnt by refreshing every known contact. A pinned or learnt
// key counts even when it is the empty text (a device listed without one).
struct SenderKey {
    enum class Found : std::uint8_t { Key, None, Contradicted } found = Found::None;
    std::string key;
};

SenderKey sender_key(ApiClient& client, const std::string& device, const std::string& offered) {
    auto& keys = client.state().peer_curve_keys;
    if (const auto pinned = keys.find(device); pinned != keys.end()) {
        if (!offered.empty() && offered != pinned->second)
            return {SenderKey::Found::Contradicted, {}};
        return {SenderKey::Found::Key, pinned->second};
    }
    if (!offered.empty()) {
        keys.emplace(device, offered);
        return {SenderKey::Found::Key, offered};
    }
    std::vector<std::string> names;
    names.reserve(client.state().contacts.size());
    for (const auto& [name, contact] : client.state().contacts) names.push_back(name);
    for (const auto& name : names) (void)client.fetch_contact(name);
    if (const auto learnt = keys.find(device); learnt != keys.end())
        return {SenderKey::Found::Key, learnt->second};
    return {};
}

Outcome process(ApiClient& client, const QueuedEnvelope& queued,
                std::vector<ReceivedMessage>& received) {
    const auto bytes = base64_decode(queued.blob, Base64Read::PaddedOnly);
    if (!bytes) return Outcome::Acknowledge;
    const std::span<const std::uint8_t> envelope(*bytes);

    std::string tifinagh = tifinagh_preview(envelope);
    std::string ciphertext = tail_hex_text(envelope, 12);
    client.emit_event(ClientEvent::Arrived{envelope.size(), tifinagh, ciphertext});

    if (client.state().seen_message_ids.contains(queued.message_id)) return Outcome::Acknowledge;

    const std::string device = queued.sender_device_id.to_string();
    const SenderKey key = sender_key(client, device, queued.sender_curve25519);
    if (key.found == SenderKey::Found::Contradicted) {
        client.emit_event(ClientEvent::Rejected{});
        return Outcome::Acknowledge;
    }
    client.emit_event(ClientEvent::Verifying{});
    if (key.found == SenderKey::Found::None) {
        client.emit_event(ClientEvent::Rejected{});
        return Outcome::Acknowledge;
    }

    // The record's sender must be the one the header names, and the named user must own that
    // device: otherwise one user could pass a message off as another's.
    if (envelope.size() >= header_sender_end &&
        !std::equal(queued.sender_device_id.bytes.begin(), queued.sender_device_id.bytes.end(),
                    envelope.begin() + header_sender_offset)) {
        client.emit_event(ClientEvent::Rejected{});
        return Outcome::Acknowledge;
    }
    if (!queued.sender_username.empty() &&
        !contact_lists(client.state(), queued.sender_username, device)) {
        if (!client.fetch_contact(queued.sender_username)) return Outcome::LeaveForLater;
        if (!contact_lists(client.state(), queued.sender_username, device)) {
            client.emit_event(ClientEvent::Rejected{});
            return Outcome::Acknowledge;
        }
    }

    auto opened = open_envelope(client.account(), client.sessions(), key.key, envelope);
    if (!opened) {
        client.emit_event(ClientEvent::Rejected{});
        return Outcome::Acknowledge;
    }
    client.emit_event(ClientEvent::Authenticated{opened->message_id});
    client.state().seen_message_ids.insert(queued.message_id);

    auto content = json::parse_free_value(json::as_text(opened->plaintext.span()));
    ReceivedMessage message{queued.sender_username,
                            std::move(tifinagh),
                            std::move(ciphertext),
                            content ? std::move(*content) : nlohmann::json(),
                            std::nullopt,
                            opened->message_id,
                            opened->sender_device_id,
                            opened->profile_index,
                            static_cast<std::uint8_t>(opened->kind)};
    if (const auto& c = message.content; c.is_object()) {
        // Compared as JSON values: only the text "file" matches, not "File" or ["file"].
        if (const auto t = c.find("t"); t != c.end() && *t == "file") message.attachment = c;
    }
    client.emit_event(ClientEvent::Revealed{opened->message_id});
    received.push_back(std::move(message));
    // opened->plaintext is a SecretBytes: its whole allocation is zeroed when it goes out of scope.
    return Outcome::Acknowledge;
}

}  // namespace

ClientResult<std::vector<ReceivedMessage>> ApiClient::fetch_inbox() {
    auto reply = fetch_json(request(HttpMethod::Get, "/v1/messages", Auth::Bearer));
    if (!reply) return tl::unexpected(std::move(reply.error()));
    auto queued = read_queued_envelopes((*reply)["envelopes"]);
    if (!queued) return tl::unexpected(std::move(queued.error()));

    Acknowledgement ack;
    ack.message_ids.reserve(queued->size());
    std::vector<ReceivedMessage> received;
    for (const QueuedEnvelope& envelope : *queued)
        if (process(*this, envelope, received) == Outcome::Acknowledge)
            ack.message_ids.push_back(envelope.message_id);

    if (!ack.message_ids.empty()) {
        // Best effort: the opened ids are already seen, so envelopes that stay queued because this
        // request failed are acknowledged, not shown again, on the next fetch.
        auto post = request(HttpMethod::Post, "/v1/messages/ack", Auth::Bearer);
        post.json_body(json::to_compact(ack));
        (void)send_unjudged(post, ReplyBody::Skip);
    }
    return received;
}

}  // namespace nimbra
