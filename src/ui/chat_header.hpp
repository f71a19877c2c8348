// The two small views of the main area: the chat header above an open conversation (back
// button, avatar, name, end-to-end note) and the placeholder shown while none is open.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nimbra::ui {

// One row, items centred vertically, holding chat_header. `open_chat` is the application's
// field, which the back button clears; `peer_name` is the frame's copy of the open name.
void chat_header_layout(std::optional<std::string>& open_chat, std::string_view peer_name);
void chat_header(std::optional<std::string>& open_chat, std::string_view peer_name);
// The peer's name above "🔒 szyfrowanie end-to-end".
void chat_header_subtitle(std::string_view peer_name);

// The placeholder, each item centred horizontally in the space left below the cursor.
void empty_chat_placeholder();
void no_chat_placeholder();

}  // namespace nimbra::ui
