// The send row of an open conversation: the file button, the compose box and the round send
// button, with the "najpierw połącz się" hint below while the user is neither signed in nor in
// demo mode. Sending itself is the model's (send_compose, queue_file_send); the row only sees
// clicks and Enter.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/messenger_app.hpp"
#include "imgui.h"
#include "ui/theme.hpp"

namespace nimbra::ui {

inline const ImVec2 kFileButtonSize{40.0f, 44.0f};
inline constexpr float kFileGlyphSize = 22.0f;
inline constexpr Color kFileGlyphEnabled = kMutedText;
inline constexpr Color kFileGlyphDisabled = rgb(0xC8CED2);
inline constexpr std::uint8_t kColourEmojiDisabledAlpha = 90;  // when the face draws 📎 in colour
inline constexpr float kComposeMarginX = 14.0f;  // left and right
inline constexpr float kComposeMarginY = 8.0f;   // top and bottom
inline constexpr float kComposeRounding = 22.0f;
inline constexpr Color kComposeFill = kWhite;
inline constexpr float kComposeWidthReserve = 70.0f;  // left beside the box for the send button
inline const ImVec2 kComposeEditPadding{4.0f, 2.0f};
inline const ImVec2 kSendButtonSize{44.0f, 44.0f};
inline constexpr float kSendDiscRadius = 22.0f;
inline constexpr Color kSendSendable = kAccentGreen;
inline constexpr Color kSendDisabled = rgb(0xBEC7CC);
inline constexpr float kSendGlyphSize = 19.0f;
inline constexpr Color kSendGlyph = kWhite;
inline constexpr Color kHintText = kWarning;

inline constexpr std::string_view kConnectHint = "najpierw połącz się";
inline constexpr const char* kFileButtonTip = "wyślij plik (zdjęcie, film, dokument)";
inline constexpr const char* kComposeHint = "Wiadomość";

// connect_hint_row: the bottom panel's content for the conversation `chat`.
void connect_hint_row(MessengerApp& app, const std::string& chat);

// send_row: the row itself; `hint` present means the user is not connected.
void send_row(MessengerApp& app, const std::string& chat, std::optional<std::string_view> hint);

struct ComposeResponse {
    bool lost_focus = false;  // the edit gave up the keyboard focus in this frame
};

// compose_box: the single-line edit bound to `compose_text`, `width` points wide.
ComposeResponse compose_box(std::string& compose_text, float width);

// enter_pressed: this frame's input holds a press of Enter (either key, any modifiers, repeats
// included).
[[nodiscard]] bool enter_pressed();

}  // namespace nimbra::ui
