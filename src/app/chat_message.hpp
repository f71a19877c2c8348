// ChatMessage: one message of a conversation with the pipeline stage it has reached, the two
// stage machines (own and incoming), their captions and the body text each stage shows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "app/worker_messages.hpp"
#include "client/client_event.hpp"

namespace nimbra {

enum class OutgoingStage : std::uint8_t {
    Encrypting = 0,
    Morphing = 1,
    Ciphertext = 2,
    Tifinagh = 3,
    Transmitting = 4,
    Sent = 5,
    Delivered = 6,
};

enum class IncomingStage : std::uint8_t {
    Incoming = 0,
    Tifinagh = 1,
    Ciphertext = 2,
    Verifying = 3,
    Authenticated = 4,
    Reveal = 5,
    Plain = 6,
    Failed = 7,
};

// Caption colour class: 0 #008069, 1 #00A884, 2 #C83C3C.
enum class StageTone : std::uint8_t { Brand = 0, Accent = 1, Alarm = 2 };

// The animation levels; a message keeps the level it was made at.
enum class AnimationMode : std::uint8_t { Full = 0, Simple = 1, None = 2 };  // "pełna", "prosta", "brak"

struct OutgoingBody {
    std::string text;
    std::optional<SealPreview> preview;
    float stage_timer = 0.0f;
    bool confirmed = false;
    std::uint8_t animation_mode = 0;
    OutgoingStage stage = OutgoingStage::Encrypting;

    friend bool operator==(const OutgoingBody&, const OutgoingBody&) = default;
};

struct IncomingBody {
    std::string tifinagh;
    std::string ciphertext;
    std::optional<std::string> text;
    std::optional<std::string> pending_text;
    float stage_timer = 0.0f;
    std::uint8_t animation_mode = 0;
    IncomingStage stage = IncomingStage::Incoming;
    bool sync = false;

    friend bool operator==(const IncomingBody&, const IncomingBody&) = default;
};

using ChatMessageBody = std::variant<OutgoingBody, IncomingBody>;

struct ChatMessage {
    std::string time;  // "HH:MM"
    ChatMessageBody body;
    std::optional<nlohmann::json> attachment;
    bool show_ciphertext = false;

    friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

// ---- captions, body texts, stage step (chat_message.cpp) -----------------------------------

// Characters the bubble shows of a text; longer ones end in "…".
inline constexpr std::size_t kShownChars = 120;

struct StageCaption {
    std::string_view text;  // a literal of this module, valid for the whole run
    StageTone tone = StageTone::Brand;
    friend bool operator==(const StageCaption&, const StageCaption&) = default;
};

// The caption of an own message in stages 0 to 4; the empty text for 5 and 6, which show a
// delivery mark instead.
[[nodiscard]] StageCaption outgoing_stage_caption(const OutgoingBody& body);
// The caption of an incoming message in stages 0, 1, 2, 4, 5 and 7; the empty text for 3
// (never drawn) and 6 (no caption).
[[nodiscard]] StageCaption incoming_stage_caption(const IncomingBody& body);

// The text the bubble shows in the message's current stage, each text cut to `limit`
// characters (the morph and the reveal included).
[[nodiscard]] std::string outgoing_body_text(const OutgoingBody& body, std::size_t limit);
[[nodiscard]] std::string incoming_body_text(const IncomingBody& body, std::size_t limit);

// The first `n` characters (Unicode scalar values) of `text` followed by "…" when it has more
// than `n`; otherwise `text` unchanged. A byte that is not part of well-formed UTF-8 counts as
// one character and is kept as it is.
[[nodiscard]] std::string truncate_chars_ellipsis(std::string_view text, std::size_t n);

// One frame of the message's stage machine with the frame's capped step `dt` (seconds).
// Returns whether the message is still moving afterwards (message_is_moving), so the caller
// knows whether to draw again soon. Adds and compares floats only, except when a pending text
// moves into place.
bool step_message(ChatMessage& message, float dt);
bool step_outgoing(OutgoingBody& body, float dt);
bool step_incoming(IncomingBody& body, float dt);

// An own message below stage 5, or an incoming one in neither stage 6 nor 7. Each body has its
// own overload: an IncomingBody handed to the variant's overload would be copied into a
// temporary variant, texts and all.
[[nodiscard]] bool message_is_moving(const ChatMessageBody& body);
[[nodiscard]] bool message_is_moving(const OutgoingBody& body);
[[nodiscard]] bool message_is_moving(const IncomingBody& body);
// Whether a stage step can still change the message: it is moving, or a received text still
// waits to move into place.
[[nodiscard]] bool message_needs_step(const ChatMessage& message);

// ---- messages by source ------------------------------------------------------------------
// Each starts with stage_timer 0 and the given level; at "brak" in its end stage.

// The answer to a text send: `last_sent_text` is the text the send row kept.
[[nodiscard]] OutgoingBody outgoing_from_sent(const ev::Sent& event, std::string last_sent_text,
                                              AnimationMode level);
// The answer to a file send: "📎 " + the file name, and its attachment (file_sent_attachment).
[[nodiscard]] OutgoingBody outgoing_from_file_sent(const ev::FileSent& event, AnimationMode level);
// {"name", "mime", "size", "path"} of the sent file.
[[nodiscard]] nlohmann::json file_sent_attachment(const ev::FileSent& event);
// A received message; its text waits in pending_text (the event's attachment is not copied:
// it goes beside the body into append_message).
[[nodiscard]] IncomingBody incoming_from_event(const ev::Incoming& event, AnimationMode level);
// The own copy of a demo send: not confirmed until its delivery nears.
[[nodiscard]] OutgoingBody outgoing_from_demo_send(std::string text, SealPreview preview, AnimationMode level);
// The demo delivery: stage 7 when the envelope gave no text.
[[nodiscard]] IncomingBody incoming_from_demo_delivery(std::string tifinagh, std::string ciphertext,
                                                       std::optional<std::string> pending_text,
                                                       AnimationMode level);

}  // namespace nimbra
