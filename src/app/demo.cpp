// The demo loopback mode: the send half runs from the send row, the delivery half once per
// frame from the frame update. Both halves use the demo accounts of MessengerApp directly; the
// network worker is not involved.
#include "app/demo.hpp"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "client/messages.hpp"
#include "crypto/envelope.hpp"
#include "crypto/identity.hpp"

namespace nimbra {
namespace {

// Demo envelopes name no real conversation, count nothing and carry no time.
constexpr ConversationId kDemoConversationId{};
constexpr std::uint64_t kDemoCounter = 1;
constexpr std::uint64_t kDemoTimestamp = 0;

// The outbound session of the demo sender to the demo receiver, from a bundle built on the spot
// out of the receiver's own keys.
CoreResult<void> make_demo_session(MessengerApp& app) {
    auto keys = signed_one_time_keys(app.demo_receiver, kDemoOneTimeKeys);
    if (!keys) return tl::unexpected(keys.error());
    if (keys->empty()) return core_fail(CoreError::Kind::InvalidBundle);
    const SignedOneTimeKey& claimed = keys->front();
    const IdentityKeys identity = app.demo_receiver.identity_keys();
    const ClaimedKeys bundle{
        .device_id = app.demo_receiver_device_id,
        .ed25519 = identity.ed25519,
        .curve25519 = identity.curve25519,
        .one_time_key = claimed.key,
        .key_id = claimed.key_id,
        .used_fallback = false,
        .signature = claimed.signature,
    };
    auto made = session_from_bundle(app.demo_sender_sessions, app.demo_sender, bundle);
    if (!made) return made;
    app.demo_session_ready = true;
    return {};
}

// The opened text of a demo envelope, or none when it does not open or holds no "body" text.
// The plaintext is wiped when `opened` goes out of scope, whether or not it parses.
std::optional<std::string> open_demo_envelope(MessengerApp& app, std::span<const std::uint8_t> envelope) {
    const std::string sender_curve = app.demo_sender.identity_keys().curve25519;
    auto opened = open_envelope(app.demo_receiver, app.demo_receiver_sessions, sender_curve, envelope);
    if (!opened) return std::nullopt;
    const auto bytes = opened->plaintext.span();
    const auto value = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
    if (!value.is_object()) return std::nullopt;
    const auto body = value.find("body");
    if (body == value.end() || !body->is_string()) return std::nullopt;
    return body->get<std::string>();
}

OutgoingBody* own_demo_message(MessengerApp& app, std::uint64_t index) {
    auto chat = app.chats.find(std::string(kDemoChat));
    if (chat == app.chats.end() || index >= chat->second.size()) return nullptr;
    return std::get_if<OutgoingBody>(&chat->second[index].body);
}

}  // namespace

void demo_send(MessengerApp& app, std::string text) {
    if (!app.demo_session_ready) {
        if (auto made = make_demo_session(app); !made) {
            app.status_text = "błąd: " + core_error_display(made.error());
            return;
        }
    }
    const std::string plaintext = to_nfc(text_message_json(text));
    const auto plain_bytes = std::span(reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size());
    auto sealed = seal_envelope(app.demo_sender_sessions, static_cast<std::uint8_t>(app.cipher_mode),
                                EnvelopeKind::Text, kDemoConversationId, app.demo_sender_device_id,
                                app.demo_receiver_device_id, kDemoCounter, kDemoTimestamp, plain_bytes);
    if (!sealed) {
        app.status_text = "błąd: " + core_error_display(sealed.error());
        return;
    }
    SealPreview preview = seal_preview(sealed->bytes, sealed->message_id, text.size());
    app.append_message(kDemoChat, outgoing_from_demo_send(std::move(text), std::move(preview), app.animation_mode),
                       std::nullopt, MessageSource::Demo);
    const std::uint64_t index = app.chats[std::string(kDemoChat)].size() - 1;
    app.loopback_deliveries.push_back(LoopbackDelivery{
        .envelope = std::move(sealed->bytes),
        .message_index = index,
        .due = app.clock + kDemoDeliveryDelay,
        .delivered = false,
        .confirm_done = false,
    });
    app.open_chat = std::string(kDemoChat);
}

void run_demo_deliveries(MessengerApp& app) {
    std::vector<std::vector<std::uint8_t>> to_open;
    for (LoopbackDelivery& entry : app.loopback_deliveries) {
        if (!entry.confirm_done && app.clock >= entry.due - kDemoConfirmLead) {
            if (OutgoingBody* own = own_demo_message(app, entry.message_index)) own->confirmed = true;
            entry.confirm_done = true;
        } else if (!entry.delivered && app.clock >= entry.due) {
            // The delivered mark replaces whatever stage the animation has reached.
            if (OutgoingBody* own = own_demo_message(app, entry.message_index)) {
                own->stage = OutgoingStage::Delivered;
                own->stage_timer = 0.0f;
            }
            to_open.push_back(entry.envelope);
            entry.delivered = true;
        }
    }
    prune_flagged(app.loopback_deliveries);

    for (const auto& envelope : to_open) {
        std::string tifinagh = tifinagh_preview(envelope);
        std::string ciphertext = tail_hex_text(envelope, kReceivedPreviewBytes);
        std::optional<std::string> pending = open_demo_envelope(app, envelope);
        app.append_message(kDemoChat,
                           incoming_from_demo_delivery(std::move(tifinagh), std::move(ciphertext), std::move(pending),
                                                       app.animation_mode),
                           std::nullopt, MessageSource::Demo);
        // The stage step of this frame has already run: a step of no time puts the text in place
        // now, so at "brak" it shows from the first frame even when nothing asks for another.
        step_message(app.chats[std::string(kDemoChat)].back(), 0.0f);
    }
}

void prune_flagged(std::vector<LoopbackDelivery>& deliveries) {
    std::erase_if(deliveries, [](const LoopbackDelivery& d) { return d.delivered; });
}

std::vector<std::string> hex_bytes_upper(std::span<const std::uint8_t> bytes) {
    return tail_hex_pairs(bytes, bytes.size());
}

std::vector<std::string> hex_bytes_upper_n(std::span<const std::uint8_t> bytes, std::size_t n) {
    return tail_hex_pairs(bytes, n);
}

}  // namespace nimbra
