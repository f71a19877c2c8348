/*
 * Draws the open chat's header row (back button, peer avatar, name with an end-to-end note) and
 * the centred placeholder shown when no chat is open. Each piece is placed at an absolute cursor
 * position. Font sizes are measured first, so the pieces can be centred vertically within one row
 * or stacked at fixed gaps. chat_header_layout and empty_chat_placeholder only forward to
 * chat_header and no_chat_placeholder.
 */
#include "ui/chat_header.hpp"

#include <algorithm>

#include "imgui.h"
#include "imgui_internal.h"
#include "ui/side_panel.hpp"
#include "ui/theme.hpp"
#include "ui/view_layout.hpp"

namespace nimbra::ui {
namespace {

constexpr float kBackButtonTextSize = 18.0f;
constexpr float kHeaderAvatarDiameter = 38.0f;
constexpr float kAvatarSubtitleGap = 6.0f;
constexpr Color kPeerNameText = kText;
constexpr Color kE2eNoteText = kMutedText;
constexpr std::string_view kE2eNote = "🔒 szyfrowanie end-to-end";

constexpr float kPlaceholderTopShare = 0.28f;
constexpr float kIconSquare = 120.0f;
constexpr Color kIconDisc = kWhite;
constexpr float kIconEmojiSize = 52.0f;
constexpr Color kIconEmoji = kBrandGreen;
constexpr float kIconTitleGap = 14.0f;
constexpr float kTitleSize = 26.0f;
constexpr Color kTitleText = kText;
constexpr float kTitleHintGap = 6.0f;
constexpr Color kHintText = kMutedText;
constexpr float kHintNoteGap = 18.0f;
constexpr Color kNoteText = kMutedText;
constexpr std::string_view kPlaceholderTitle = "Nimbra Messenger";
constexpr std::string_view kPlaceholderHint = "Wybierz rozmowę z listy po lewej albo zaproś kogoś na serwer.";
constexpr std::string_view kPlaceholderNote = "🔒 Twoje wiadomości są szyfrowane end-to-end";

ImFont* small_font() { return font_of(TextStyle::Small); }
ImFont* strong_font() { return font_of(TextStyle::Strong); }
float spacing_y() { return ImGui::GetStyle().ItemSpacing.y; }

// This matches chat_header_subtitle's stacking: the name line in the strong font, item spacing,
// then the small-font note.
float subtitle_height() { return strong_font()->FontSize + spacing_y() + small_font()->FontSize; }

ImVec2 back_button_size() { return button_size(font_at_size(kBackButtonTextSize), "←"); }

// A label centred horizontally between `left` and `right`, its top at `y`.
void centred_text(float left, float right, float y, ImFont* font, Color color, std::string_view text) {
    const float w = text_size(font, text).x;
    // The offset is clamped at zero, so text wider than the span starts at left instead of
    // spilling past it. With left 0, right 300 and width 100, it starts at x 100.
    text_at(ImVec2(left + std::max(0.0f, (right - left - w) / 2), y), font, color, text);
}

}  // namespace

void chat_header_layout(std::optional<std::string>& open_chat, std::string_view peer_name) {
    chat_header(open_chat, peer_name);
}

void chat_header(std::optional<std::string>& open_chat, std::string_view peer_name) {
    const ImVec2 top_left = ImGui::GetCursorScreenPos();
    const float gap = ImGui::GetStyle().ItemSpacing.x;
    const ImVec2 button = back_button_size();
    // The row is as tall as its tallest piece, and each piece is offset by half the difference.
    // For example, a 30 px button, 38 px avatar and 40 px subtitle give a 40 px row, with the
    // button 5 px down and the avatar 1 px down.
    const float row_h = std::max({button.y, kHeaderAvatarDiameter, subtitle_height()});
    float x = top_left.x;

    ImGui::SetCursorScreenPos(ImVec2(x, top_left.y + (row_h - button.y) / 2));
    bool back = false;
    {
        ScopedFont font(font_at_size(kBackButtonTextSize));
        // The click is only recorded here. open_chat is cleared after the rest of the row has been
        // drawn this frame.
        back = ImGui::Button("←");
    }
    // This runs after the font scope closes, but it still tests the button, the last item
    // submitted.
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("wróć do listy");
    x += button.x + gap;

    ImGui::SetCursorScreenPos(ImVec2(x, top_left.y + (row_h - kHeaderAvatarDiameter) / 2));
    draw_avatar(peer_name, kHeaderAvatarDiameter);
    // The subtitle sits one item gap plus kAvatarSubtitleGap past the avatar's right edge.
    x += kHeaderAvatarDiameter + gap + kAvatarSubtitleGap;

    ImGui::SetCursorScreenPos(ImVec2(x, top_left.y + (row_h - subtitle_height()) / 2));
    chat_header_subtitle(peer_name);

    ImGui::SetCursorScreenPos(top_left);
    // The dummy is placed back at the row's top-left and spans the full available width and row_h.
    // This reserves the header's space, so the next widget starts below it.
    ImGui::Dummy(ImVec2(std::max(0.0f, ImGui::GetContentRegionAvail().x), row_h));
    if (back) open_chat.reset();
}

void chat_header_subtitle(std::string_view peer_name) {
    const ImVec2 top_left = ImGui::GetCursorScreenPos();
    text_at(top_left, strong_font(), kPeerNameText, peer_name);
    text_at(ImVec2(top_left.x, top_left.y + strong_font()->FontSize + spacing_y()), small_font(), kE2eNoteText,
            kE2eNote);
}

void empty_chat_placeholder() { no_chat_placeholder(); }

void no_chat_placeholder() {
    const ImVec2 start = ImGui::GetCursorScreenPos();
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    const float left = start.x;
    const float right = start.x + avail.x;
    const float sp = spacing_y();
    // The icon's top sits 28% of the available height down; for example, 500 px available puts it
    // 140 px below the start. A negative height counts as zero.
    float y = start.y + kPlaceholderTopShare * std::max(0.0f, avail.y);

    // The icon: a white disc with the speech-bubble emoji; a plain area, it takes no clicks.
    const ImVec2 square_min(left + (avail.x - kIconSquare) / 2, y);
    ImGui::SetCursorScreenPos(square_min);
    // The dummy reserves the square as a layout item; the disc and emoji are drawn straight onto
    // the window's draw list.
    ImGui::Dummy(ImVec2(kIconSquare, kIconSquare));
    const ImVec2 centre(square_min.x + kIconSquare / 2, square_min.y + kIconSquare / 2);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddCircleFilled(centre, kIconSquare / 2, kIconDisc.u32());
    text_centred(dl, centre, font_at_size(kIconEmojiSize), kIconEmoji, "💬");
    // Each step moves y by the block just drawn, plus item spacing, plus that block's own gap.
    y += kIconSquare + sp + kIconTitleGap;

    ImFont* title_font = font_at_size(kTitleSize);
    centred_text(left, right, y, title_font, kTitleText, kPlaceholderTitle);
    y += title_font->FontSize + sp + kTitleHintGap;

    ImFont* body = font_of(TextStyle::Body);
    centred_text(left, right, y, body, kHintText, kPlaceholderHint);
    y += body->FontSize + sp + kHintNoteGap;

    centred_text(left, right, y, small_font(), kNoteText, kPlaceholderNote);
}

}  // namespace nimbra::ui
