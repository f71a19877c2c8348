// The settings block, laid out bottom-up from the bottom of the space left: the header at the
// bottom, the body's items above it (BottomUp), each one above the one added before, so the
// first added (the network row) sits next to the header and the status line ends up on top.
// Every height is measured before anything is placed.
#include <algorithm>
#include <array>
#include <string_view>

#include "imgui.h"
#include "imgui_internal.h"
#include "ui/login_card.hpp"
#include "ui/theme.hpp"
#include "ui/view_layout.hpp"

namespace nimbra::ui {
namespace {

constexpr Color kSettingsFill = kLightFill;
constexpr float kSettingsMargin = 8.0f;
constexpr Color kSelectedOption = kSelectionFill;
constexpr Color kHoveredOption = kDividers;
constexpr Color kSettingsHeaderText = kMutedText;
constexpr Color kCaptionText = kText;
constexpr Color kCipherWarningText = kWarning;
constexpr Color kSettingsStatusText = kMutedText;

constexpr std::string_view kSettingsHeader = "⚙ Ustawienia";
constexpr std::string_view kCipherWarning = "⚠ Nimbra = szyfr eksperymentalny (tylko badania)";
constexpr const char* kSettingsHeaderId = "settings";

// Pairs a label with the enum value that option_row hands to selectable_value together with the
// bound field.
template <typename Mode>
struct Option {
    const char* label;
    Mode value;
};
// The array order is the left-to-right order in the row, because option_row advances x after each
// label.
constexpr std::array kNetworkOptions = {Option<NetworkMode>{"SIEĆ", NetworkMode::Network},
                                        Option<NetworkMode>{"DEMO", NetworkMode::Demo}};
constexpr std::array kAnimationOptions = {Option<AnimationMode>{"pełna", AnimationMode::Full},
                                          Option<AnimationMode>{"prosta", AnimationMode::Simple},
                                          Option<AnimationMode>{"brak", AnimationMode::None}};
constexpr std::array kCipherOptions = {Option<CipherMode>{"STANDARD", CipherMode::Standard},
                                       Option<CipherMode>{"NIMBRA ⚠", CipherMode::Nimbra}};

ImFont* small_font() { return font_of(TextStyle::Small); }
ImFont* body_font() { return font_of(TextStyle::Body); }
float item_spacing() { return ImGui::GetStyle().ItemSpacing.y; }

// section_height adds the body only while this reports the header open, which mirrors
// settings_section drawing the body only when collapsing_header returns true.
bool header_open() { return collapsing_header_open(kSettingsHeaderId); }
float header_height() { return small_font()->FontSize; }

// A row of a small caption and body-text selectable labels, its items centred vertically.
enum class Caption : bool { No = false, Yes = true };
// The row is as tall as its tallest face: a captioned row also holds the small-font caption, so it
// grows if the small face is ever taller than the body face.
float option_row_height(Caption caption) {
    const float h = body_font()->FontSize;
    return caption == Caption::Yes ? std::max(h, small_font()->FontSize) : h;
}

// The body's items in the order they are added, which is bottom to top.
enum class BodyItem { NetworkRow, AnimationRow, CipherRow, Warning, Status };
constexpr std::array kBodyItems = {BodyItem::NetworkRow, BodyItem::AnimationRow, BodyItem::CipherRow,
                                   BodyItem::Warning, BodyItem::Status};

// The warning is the only conditional item, and it shows while the cipher mode is anything but
// Standard.
bool shows(BodyItem item, const MessengerApp& app) {
    return item != BodyItem::Warning || app.cipher_mode != CipherMode::Standard;
}

// Each height must match what settings_body draws for that item. The texts are wrapped at
// wrap_width, so a long status line counts as several lines.
float body_item_height(BodyItem item, const MessengerApp& app, float wrap_width) {
    switch (item) {
        case BodyItem::NetworkRow: return option_row_height(Caption::No);
        case BodyItem::AnimationRow:
        case BodyItem::CipherRow: return option_row_height(Caption::Yes);
        case BodyItem::Warning: return text_size(small_font(), kCipherWarning, wrap_width).y;
        case BodyItem::Status: return text_size(small_font(), app.status_text, wrap_width).y;
    }
    return 0;
}

// Width left for the body's texts when the body starts at `left` and ends at `right`.
float wrap_width(float left, float right) { return std::max(1.0f, right - left); }

// Each shown item adds one item spacing plus its own height. With the warning hidden, four items
// give four spacings plus the sum of four heights.
float body_height(const MessengerApp& app, float wrap) {
    float h = 0;
    for (const auto item : kBodyItems)
        if (shows(item, app)) h += item_spacing() + body_item_height(item, app, wrap);
    return h;
}

// The header is always counted. The body's wrap runs from the indent to `width`, which matches
// settings_body: there the body starts IndentSpacing past the section's left edge and stops at the
// narrowed right edge.
float section_height(const MessengerApp& app, float width) {
    float h = header_height();
    if (header_open()) h += body_height(app, wrap_width(ImGui::GetStyle().IndentSpacing, width));
    return h;
}

// The caption is drawn at the left, then the labels left to right, each centred vertically in
// row_h. The pushed colours make the selected and hovered labels use the settings palette.
template <typename Mode, std::size_t N>
void option_row(const char* caption, Mode& field, const std::array<Option<Mode>, N>& options) {
    const ImVec2 top = ImGui::GetCursorScreenPos();
    const float row_h = option_row_height(caption != nullptr ? Caption::Yes : Caption::No);
    const float gap = ImGui::GetStyle().ItemSpacing.x;
    float x = top.x;
    // A null caption means no caption text, and the row height comes from the body face alone, as
    // in the network row.
    if (caption != nullptr) {
        text_at(ImVec2(x, top.y + (row_h - small_font()->FontSize) / 2), small_font(), kCaptionText, caption);
        x += text_size(small_font(), caption).x + gap;
    }
    ImGui::PushStyleColor(ImGuiCol_Header, kSelectedOption.vec4());
    ImGui::PushStyleColor(ImGuiCol_HeaderHovered, kHoveredOption.vec4());
    ImGui::PushStyleColor(ImGuiCol_HeaderActive, kSelectedOption.vec4());
    for (const auto& option : options) {
        const ImVec2 size = text_size(body_font(), option.label);
        ImGui::SetCursorScreenPos(ImVec2(x, top.y + (row_h - size.y) / 2));
        selectable_value(body_font(), option.label, field, option.value);
        // x advances by the label's text width plus the gap, not by the selectable's own item
        // width.
        x += size.x + gap;
    }
    // The count must match the three PushStyleColor calls above.
    ImGui::PopStyleColor(3);
}

}  // namespace

// The frame is the section plus one margin above and one below. The section's width excludes both
// side margins and is clamped at 0 for a panel narrower than two margins.
float settings_area_height(const MessengerApp& app, float width) {
    return 2 * kSettingsMargin + section_height(app, std::max(0.0f, width - 2 * kSettingsMargin));
}

void settings_area(MessengerApp& app) {
    const ImVec2 start = ImGui::GetCursorScreenPos();
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    const float h = settings_area_height(app, avail.x);
    // The block sits at the bottom of the space left. For example, with avail.y of 300 and h of
    // 120, top is start.y + 180. If h exceeds the space, the clamp starts the block at the cursor
    // and lets it run below.
    const float top = std::max(start.y, start.y + avail.y - h);
    // settings_frame expects the cursor at the frame's bottom-left, because everything inside is
    // placed upward from there.
    ImGui::SetCursorScreenPos(ImVec2(start.x, top + h));
    settings_frame(app);
    // Claim the block's space so the window's content size covers it.
    ImGui::SetCursorScreenPos(ImVec2(start.x, top));
    ImGui::Dummy(ImVec2(avail.x, h));
}

void settings_frame(MessengerApp& app) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    const ImVec2 bottom_left = ImGui::GetCursorScreenPos();
    const float width = std::max(0.0f, ImGui::GetContentRegionAvail().x);
    // The height is recomputed from this width. It is the same width settings_area passed in, so
    // both agree on h.
    const float h = settings_area_height(app, width);
    window->DrawList->AddRectFilled(ImVec2(bottom_left.x, bottom_left.y - h), ImVec2(bottom_left.x + width, bottom_left.y),
                                    kSettingsFill.u32());
    // The section's items stop at the frame's right margin.
    const float saved_work = window->WorkRect.Max.x;
    const float saved_content = window->ContentRegionRect.Max.x;
    // settings_body reads WorkRect.Max.x as its right edge. Both rects are restored after the
    // section so later items get the full width again.
    window->WorkRect.Max.x = window->ContentRegionRect.Max.x = bottom_left.x + width - kSettingsMargin;
    // The section's bottom is one margin above the frame's bottom.
    ImGui::SetCursorScreenPos(ImVec2(bottom_left.x + kSettingsMargin, bottom_left.y - kSettingsMargin));
    settings_section(app);
    window->WorkRect.Max.x = saved_work;
    window->ContentRegionRect.Max.x = saved_content;
}

void settings_section(MessengerApp& app) {
    const ImVec2 bottom_left = ImGui::GetCursorScreenPos();
    // The header occupies the bottom header_height of the section, and the body grows upward from
    // the header's top.
    const float header_top = bottom_left.y - header_height();
    ImGui::SetCursorScreenPos(ImVec2(bottom_left.x, header_top));
    // When the header is closed, nothing is drawn above it.
    if (!collapsing_header(kSettingsHeaderId, kSettingsHeader, small_font(), kSettingsHeaderText)) return;
    ImGui::SetCursorScreenPos(ImVec2(bottom_left.x + ImGui::GetStyle().IndentSpacing, header_top));
    settings_body(app);
}

void settings_body(MessengerApp& app) {
    const ImVec2 bottom_left = ImGui::GetCursorScreenPos();
    // This is the edge narrowed by settings_frame, so the wrap here equals the one section_height
    // measured with.
    const float right = ImGui::GetCurrentWindow()->WorkRect.Max.x;
    const float wrap = wrap_width(bottom_left.x, right);
    BottomUp column(bottom_left.x, bottom_left.y);
    for (const auto item : kBodyItems) {
        if (!shows(item, app)) continue;
        // Each item is placed at the slot the column hands out for its measured height. That
        // height must match the item's real extent, or neighbouring items overlap.
        const ImVec2 top_left = column.next(body_item_height(item, app, wrap));
        ImGui::SetCursorScreenPos(top_left);
        switch (item) {
            case BodyItem::NetworkRow: network_mode_row(app.network_mode); break;
            case BodyItem::AnimationRow: animation_mode_row(app.animation_mode); break;
            case BodyItem::CipherRow: cipher_mode_row(app.cipher_mode); break;
            // The warning and the status are wrapped at `right`, the same edge that gave `wrap`
            // for their measured height.
            case BodyItem::Warning: text_at(top_left, small_font(), kCipherWarningText, kCipherWarning, right); break;
            case BodyItem::Status: text_at(top_left, small_font(), kSettingsStatusText, app.status_text, right); break;
        }
    }
}

void network_mode_row(NetworkMode& mode) { option_row(nullptr, mode, kNetworkOptions); }
void animation_mode_row(AnimationMode& mode) { option_row("Animacja:", mode, kAnimationOptions); }
void cipher_mode_row(CipherMode& mode) { option_row("Szyfr:", mode, kCipherOptions); }

}  // namespace nimbra::ui
