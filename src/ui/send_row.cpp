// The send row. Items are laid out left to right and centred on the row's height, which
// ImGui's horizontal layout does not do by itself.
#include "ui/send_row.hpp"

#include <algorithm>

#include "app/frame_update.hpp"
#include "imgui_internal.h"
#include "imgui_stdlib.h"
#include "platform/file_dialog.hpp"
#include "ui/fonts.hpp"
#include "ui/view_layout.hpp"

namespace nimbra::ui {
namespace {

constexpr const char* kFileGlyphText = "\U0001F4CE";  // 📎
constexpr const char* kSendGlyphText = "\u27A4";      // ➤
constexpr ImWchar kFileGlyphCodepoint = 0x1F4CE;

// A click-sensing box of `size` at the cursor, moved down by `dy` to centre it on the row.
bool row_click_box(const char* id, ImVec2 size, float dy) {
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + dy);
    return click_box(id, size);
}

// A colour emoji face ignores the tint and keeps only its alpha; the disabled paper clip then
// fades instead, so that it still looks inert.
Color file_glyph_color(ImFont* font, bool enabled) {
    if (enabled) return kFileGlyphEnabled;
    const ImFontGlyph* glyph = font->FindGlyph(kFileGlyphCodepoint);
    return (glyph && glyph->Colored) ? kFileGlyphDisabled.with_alpha(kColourEmojiDisabledAlpha) : kFileGlyphDisabled;
}

ImRect last_item_rect() { return ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax()); }

void file_button(MessengerApp& app, const std::string& chat, float row_top, float row_height) {
    const bool enabled = app.network_mode == NetworkMode::Network && app.logged_in;
    ImGui::SetCursorPosY(row_top);
    const bool clicked = row_click_box("##file", kFileButtonSize, (row_height - kFileButtonSize.y) * 0.5f);
    ImFont* font = font_at_size(kFileGlyphSize);
    text_centred(ImGui::GetWindowDrawList(), last_item_rect().GetCenter(), font, file_glyph_color(font, enabled),
                 kFileGlyphText);
    if (!enabled) return;
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", kFileButtonTip);
    if (!clicked) return;
    // Modal: this frame waits here until the dialog closes.
    if (auto path = open_file_dialog()) {
        queue_file_send(app, chat, std::move(*path));
        app.status_text = "szyfruję i wysyłam plik…";
    }
}

// The edit's own height (one line with its padding) and the frame's margins around it.
float compose_frame_height() { return ImGui::GetFontSize() + 2.0f * kComposeEditPadding.y + 2.0f * kComposeMarginY; }

}  // namespace

bool enter_pressed() {
    return ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), true) ||
           ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter), true);
}

ComposeResponse compose_box(std::string& compose_text, float width) {
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, kComposeEditPadding);
    ImGui::SetNextItemWidth(std::max(width, 1.0f));
    ImGui::InputTextWithHint("##compose", kComposeHint, &compose_text);
    want_glyphs(ImGui::GetFont(), compose_text);
    ImGui::PopStyleVar();
    return ComposeResponse{.lost_focus = ImGui::IsItemDeactivated()};
}

void send_row(MessengerApp& app, const std::string& chat, std::optional<std::string_view> hint) {
    const float spacing = ImGui::GetStyle().ItemSpacing.x;
    const float row_top = ImGui::GetCursorPosY();
    const float row_height = std::max({kFileButtonSize.y, kSendButtonSize.y, compose_frame_height()});

    file_button(app, chat, row_top, row_height);

    // Compose frame: a white rounded fill with the edit inside its margins.
    ImGui::SameLine(0.0f, spacing);
    const float frame_x = ImGui::GetCursorScreenPos().x;
    const float frame_width = std::max(ImGui::GetContentRegionAvail().x - kComposeWidthReserve, 2.0f * kComposeMarginX);
    const float frame_top = ImGui::GetCursorScreenPos().y - ImGui::GetCursorPosY() + row_top +
                            (row_height - compose_frame_height()) * 0.5f;
    const ImRect frame(ImVec2(frame_x, frame_top), ImVec2(frame_x + frame_width, frame_top + compose_frame_height()));
    ImGui::GetWindowDrawList()->AddRectFilled(frame.Min, frame.Max, kComposeFill.u32(), kComposeRounding);
    ImGui::SetCursorScreenPos(ImVec2(frame.Min.x + kComposeMarginX, frame.Min.y + kComposeMarginY));
    const ComposeResponse compose = compose_box(app.compose_text, frame_width - 2.0f * kComposeMarginX);
    const bool enter = compose.lost_focus && enter_pressed();

    const bool sendable = compose_sendable(app.compose_text, hint.has_value());

    ImGui::SetCursorScreenPos(ImVec2(frame.Max.x + spacing, frame.Min.y));
    ImGui::SetCursorPosY(row_top);
    const bool clicked = row_click_box("##send", kSendButtonSize, (row_height - kSendButtonSize.y) * 0.5f);
    const ImRect send = last_item_rect();
    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->AddCircleFilled(send.GetCenter(), kSendDiscRadius, (sendable ? kSendSendable : kSendDisabled).u32());
    text_centred(draw, send.GetCenter(), font_at_size(kSendGlyphSize), kSendGlyph, kSendGlyphText);

    // The row's full height, whatever item ended lowest.
    ImGui::SetCursorPosY(row_top + row_height + ImGui::GetStyle().ItemSpacing.y);

    if (sendable && (clicked || enter)) send_compose(app, chat);
}

void connect_hint_row(MessengerApp& app, const std::string& chat) {
    std::optional<std::string_view> hint;
    if (app.network_mode != NetworkMode::Demo && !app.logged_in) hint = kConnectHint;
    send_row(app, chat, hint);
    if (hint) {
        colored_text(ImGui::GetFont(), kHintText, "\u26A0 " + std::string(*hint));
    }
}

}  // namespace nimbra::ui
