// The records of the message path: what a send builds (TextMessage, SendTarget, OutgoingEnvelope,
// the SealPreview of client_event.hpp), what the server hands back (ClaimedKeys for a key-bundle
// claim, QueuedEnvelope for the inbox) and what the inbox returns (ReceivedMessage), with the few
// helpers that the send and inbox paths share with their tests and benchmarks.
//
// Sections: payloads, send records, inbox records, previews and helpers, JSON forms.
//
// The server records are read from a json::Value of the whole reply (json/record.hpp), so a key
// given twice is refused and an over-long array form names "fewer elements in array".
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "client/client_event.hpp"
#include "crypto/envelope.hpp"
#include "crypto/identity.hpp"
#include "crypto/key_packet.hpp"
#include "crypto/uuid.hpp"
#include "json/record.hpp"
#include "json/uuid_codec.hpp"
#include "json/value.hpp"

namespace nimbra {

// ---- payloads --------------------------------------------------------------------------------

// The payload of a text message: {"body":…,"t":"text"}, compact, keys in byte order.
struct TextMessage {
    std::string body;
    std::string t = "text";
};

// text_message_json: the TextMessage JSON text for `text` (quotation mark, backslash and control
// characters escaped; every other character as UTF-8).
[[nodiscard]] std::string text_message_json(std::string_view text);

// to_nfc: `utf8` in Unicode normalization form C (composed). Text that is already composed comes
// back unchanged; so does text ICU cannot normalize (ill-formed UTF-8), rather than lose content.
[[nodiscard]] std::string to_nfc(std::string_view utf8);

// ---- send records ----------------------------------------------------------------------------

// One destination of a send, in memory only.
struct SendTarget {
    std::string
        device_id;  // exactly as the server wrote it; keys the session lookup and the counter
    Uuid user_id;   // the recipient's user id, or the own one for a copy
    EnvelopeKind kind = EnvelopeKind::Text;

    friend bool operator==(const SendTarget&, const SendTarget&) = default;
};

// One item of the POST "/v1/messages" body: {"blob":…,"recipient_device_id":…}.
struct OutgoingEnvelope {
    Uuid recipient_device_id;
    std::string blob;  // the envelope bytes, standard Base64 with padding

    friend bool operator==(const OutgoingEnvelope&, const OutgoingEnvelope&) = default;
};

// The whole POST body.
struct OutgoingEnvelopes {
    std::vector<OutgoingEnvelope> envelopes;
};

// ---- inbox records ---------------------------------------------------------------------------

// One envelope queued on the server for this device (GET "/v1/messages").
struct QueuedEnvelope {
    std::int64_t queue_id = 0;
    std::string message_id;  // the server's id: the seen-id key and what the acknowledgement names
    Uuid sender_device_id;
    std::string sender_curve25519;  // empty when the server gave none
    std::string sender_username;    // empty when the server gave none
    std::string blob;               // the envelope, standard Base64 with padding
    std::int64_t queued_at = 0;

    friend bool operator==(const QueuedEnvelope&, const QueuedEnvelope&) = default;
};

// The acknowledgement body: {"message_ids":[…]}.
struct Acknowledgement {
    std::vector<std::string> message_ids;
};

// One opened incoming message.
struct ReceivedMessage {
    std::string sender_username;  // as queued; empty when the server gave none
    std::string tifinagh;         // the first 48 symbols of the envelope's Tifinagh text
    std::string ciphertext;       // the last 12 envelope bytes as hex pairs joined by blanks
    nlohmann::json content;       // the plaintext as one JSON value; null when it is not JSON
    std::optional<nlohmann::json> attachment;  // a copy of content for a file message ("t" "file")
    MessageId message_id{};                    // from the envelope header
    Uuid sender_device_id;                     // from the envelope header
    std::uint8_t profile_index = 0;            // 0 to 2
    std::uint8_t kind = 0;  // 1 text, 2 file, 4 copy from an own device (3, 5 open too)

    friend bool operator==(const ReceivedMessage&, const ReceivedMessage&) = default;
};

// ---- previews and helpers --------------------------------------------------------------------

// tail_hex_pairs: the last `n` bytes of `bytes` (all of them when there are fewer), in their
// order, each as two upper-case hexadecimal digits ("0A" for ten).
[[nodiscard]] std::vector<std::string> tail_hex_pairs(std::span<const std::uint8_t> bytes,
                                                      std::uint64_t n);

// tail_hex_text: tail_hex_pairs joined with single blanks.
[[nodiscard]] std::string tail_hex_text(std::span<const std::uint8_t> bytes, std::uint64_t n);

// tifinagh_preview: the first 48 symbols of the Tifinagh text of `bytes` (fewer when the whole
// text is shorter).
[[nodiscard]] std::string tifinagh_preview(std::span<const std::uint8_t> bytes);

// seal_preview: the SealPreview of a sealed envelope: its last 16 bytes as hex pairs, its
// Tifinagh preview, its message id and the caller's content size.
[[nodiscard]] SealPreview seal_preview(std::span<const std::uint8_t> envelope,
                                       const MessageId& message_id, std::uint64_t size);

// unix_time_ms: whole milliseconds since 1970 (the fraction dropped). A clock set before 1970
// has no such time; it reads as 0, so the envelope still goes out and nothing is lost.
[[nodiscard]] std::uint64_t unix_time_ms(std::chrono::system_clock::time_point now);

// read_claimed_keys_list / read_queued_envelopes: the "devices" or "envelopes" value of a reply
// as a list of records; the first record that does not read fails the list with its text.
[[nodiscard]] json::ReadResult<std::vector<ClaimedKeys>> read_claimed_keys_list(
    const json::Value& devices);
[[nodiscard]] json::ReadResult<std::vector<QueuedEnvelope>> read_queued_envelopes(
    const json::Value& envelopes);

}  // namespace nimbra

// ---- JSON forms ------------------------------------------------------------------------------

namespace nimbra::json {

// Written only. Declared in the key order of the text ("body" < "t").
template <>
struct Record<TextMessage> {
    static constexpr std::string_view name = "TextMessage";
    static constexpr auto fields =
        std::tuple{field("body", &TextMessage::body), field("t", &TextMessage::t)};
};

// Written only, so its fields are listed in the byte order of their keys.
template <>
struct Record<OutgoingEnvelope> {
    static constexpr std::string_view name = "OutgoingEnvelope";
    static constexpr auto fields =
        std::tuple{field("blob", &OutgoingEnvelope::blob),
                   field("recipient_device_id", &OutgoingEnvelope::recipient_device_id)};
};

template <>
struct Record<OutgoingEnvelopes> {
    static constexpr std::string_view name = "OutgoingEnvelopes";
    static constexpr auto fields = std::tuple{field("envelopes", &OutgoingEnvelopes::envelopes)};
};

template <>
struct Record<Acknowledgement> {
    static constexpr std::string_view name = "Acknowledgement";
    static constexpr auto fields = std::tuple{field("message_ids", &Acknowledgement::message_ids)};
};

// Every key required; the array form has exactly seven elements in this order.
template <>
struct Record<ClaimedKeys> {
    static constexpr std::string_view name = "ClaimedKeys";
    static constexpr auto fields = std::tuple{
        field("device_id", &ClaimedKeys::device_id),
        field("ed25519", &ClaimedKeys::ed25519),
        field("curve25519", &ClaimedKeys::curve25519),
        field("one_time_key", &ClaimedKeys::one_time_key),
        field("key_id", &ClaimedKeys::key_id),
        field("used_fallback", &ClaimedKeys::used_fallback),
        field("signature", &ClaimedKeys::signature),
    };
};

// The sender's key and name may be missing (they read as empty texts, also when an array form
// ends before them); null is not a text and fails.
template <>
struct Record<QueuedEnvelope> {
    static constexpr std::string_view name = "QueuedEnvelope";
    static constexpr auto fields = std::tuple{
        field("queue_id", &QueuedEnvelope::queue_id),
        field("message_id", &QueuedEnvelope::message_id),
        field("sender_device_id", &QueuedEnvelope::sender_device_id),
        field("sender_curve25519", &QueuedEnvelope::sender_curve25519, Missing::Default),
        field("sender_username", &QueuedEnvelope::sender_username, Missing::Default),
        field("blob", &QueuedEnvelope::blob),
        field("queued_at", &QueuedEnvelope::queued_at),
    };
};

}  // namespace nimbra::json
