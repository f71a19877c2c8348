// The left side panel: the brand header with the connection state; while signed out in network
// mode the login card; otherwise the search box and the conversation list (newest first,
// filtered by the search text); the settings block in every state. Also draw_avatar, the round
// avatar the chat header draws too. Every function draws into the current ImGui window.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/contact_list.hpp"
#include "app/messenger_app.hpp"

namespace nimbra::ui {

// The whole panel content; a click on a row opens that conversation and drops its unread count.
void contacts_panel(MessengerApp& app);

// ---- header ----------------------------------------------------------------------------------
void side_header_row(NetworkMode network_mode, bool logged_in);
void logo_label();
// "● online" when signed in, else "demo" in demo mode, else "○ offline"; at the right edge.
void connection_status_label(NetworkMode network_mode, bool logged_in);

// ---- search ----------------------------------------------------------------------------------
void search_frame(std::string& search_text);
void search_row_layout(std::string& search_text);
void contact_search_row(std::string& search_text);

// ---- list ------------------------------------------------------------------------------------

// One row per name, then the empty-list hint when there are none; the name of the row clicked
// in this frame (the last one clicked wins).
[[nodiscard]] std::optional<std::string> contact_rows(const std::vector<std::string>& names, const MessengerApp& app);
void empty_list_hint();
void contact_row_layout(const MessengerApp& app, const std::string& name);
void contact_row(const MessengerApp& app, const std::string& name);
void conversation_list_item(const std::string& name, const ContactRowSummary& row);
void conversation_title_row(const std::string& name, const ContactRowSummary& row);
void list_time_label(const ContactRowSummary& row);
void conversation_preview_line(const ContactRowSummary& row);
void unread_badge(std::uint32_t count);

// ---- avatar ----------------------------------------------------------------------------------

// Takes a diameter x diameter square at the cursor and paints the name's avatar in it: a filled
// circle in the name's palette colour with its initial, white, centred.
void draw_avatar(std::string_view name, float diameter);

}  // namespace nimbra::ui
