// The login card of the side panel (server, account, device, invitation and the two sign-in
// buttons) and the settings block (network mode, animation level, cipher) below it. Both draw
// into the current ImGui window every frame from MessengerApp and keep no state of their own;
// the settings header's open state is ImGui's.
#pragma once

#include <string>
#include <string_view>

#include "app/messenger_app.hpp"

namespace nimbra::ui {

// ---- login card ------------------------------------------------------------------------------

// The heading, the five form fields, the buttons and the status line, top to bottom.
void login_card(MessengerApp& app);

enum class Masked : bool { No = false, Yes = true };

// A small muted label and below it a single-line edit bound to `field`, as wide as the space
// left; a masked edit shows bullets while `field` keeps the clear text.
void labeled_text_field(std::string_view label, std::string& field, Masked masked);

// "DOŁĄCZ (rejestracja)" queues Register and "Istniejące konto" queues Login with copies of the
// form, starting the worker first when needed; both do nothing with an empty user name.
void login_buttons(MessengerApp& app);

// ---- settings ----------------------------------------------------------------------------------
//
// The block is laid out bottom-up, which ImGui lacks: settings_frame, settings_section and
// settings_body take the cursor as the bottom left corner of what they draw and place their
// items upwards from it; each row draws left to right from the cursor as its top left corner.

// The settings block at the bottom of the space left below the cursor (or right below the
// cursor when less than its height is left), as wide as the space; the cursor ends below it.
void settings_area(MessengerApp& app);
// The light frame with an 8-point margin around settings_section.
void settings_frame(MessengerApp& app);
// The "⚙ Ustawienia" header (closed at first; ImGui keeps its state) and, while open, the
// indented body above it.
void settings_section(MessengerApp& app);
// The rows, the cipher warning and the status line, each above the one added before.
void settings_body(MessengerApp& app);
void network_mode_row(NetworkMode& mode);
void animation_mode_row(AnimationMode& mode);
void cipher_mode_row(CipherMode& mode);

// The height settings_area takes at `width` right now (header, and the body when open), so a
// caller can leave room for it below a list that fills the rest.
[[nodiscard]] float settings_area_height(const MessengerApp& app, float width);

}  // namespace nimbra::ui
