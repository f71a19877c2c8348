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

}  // namespace nimbra
