/*
 * Draws the contacts side panel: a header with the logo and connection status, then either the
 * login card or the search field and the contact list, with the settings block at the bottom in
 * both cases. contacts_panel is the entry point; it sizes the list's child window to leave room
 * for settings_area_height, takes the clicked row from contact_rows, and only after the child has
 * ended clears that contact's unread count and opens its chat. Each row sits in a FrameBox: the
 * avatar, then a title line (name, time) and a preview line (text, unread badge). The right-hand
 * items are placed first with RightToLeft, so the left-hand text is clipped to the room that
 * remains. The height helpers here must agree with what the drawing functions actually place.
 */
#include "ui/side_panel.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>

#include "imgui.h"
#include "imgui_internal.h"
#include "imgui_stdlib.h"
#include "ui/fonts.hpp"
#include "ui/login_card.hpp"
#include "ui/theme.hpp"
#include "ui/view_layout.hpp"

namespace nimbra::ui {
namespace {

constexpr Margins kHeaderMargins{14, 14, 10, 10};
constexpr Color kHeaderFill = kWhite;
constexpr float kLogoSize = 22.0f;
constexpr Color kLogoText = kBrandGreen;
constexpr Color kOnlineText = kAccentGreen;
constexpr Color kOfflineText = kMutedText;

constexpr Margins kLoginMargins{12, 12, 12, 12};

constexpr Margins kSearchAreaMargins{10, 10, 4, 4};
constexpr Color kSearchAreaFill = kWhite;
constexpr Margins kSearchFieldMargins{12, 12, 6, 6};
constexpr Color kSearchFieldFill = kLightFill;
constexpr float kSearchFieldRadius = 18.0f;
constexpr Color kSearchIconText = kMutedText;
constexpr float kSearchIconSize = kBodySize;
const ImVec2 kSearchEditPadding{4.0f, 2.0f};
constexpr float kSearchGap = 4.0f;

constexpr Margins kRowMargins{12, 12, 8, 8};
constexpr Color kRowFill = kWhite;
constexpr Color kOpenRowFill = kLightFill;
constexpr float kListAvatarDiameter = 46.0f;
constexpr float kAvatarTextGap = 8.0f;
constexpr float kNameSize = 15.5f;
constexpr Color kNameText = kText;
constexpr Color kTimeText = kMutedText;
constexpr Color kUnreadTimeText = kUnreadGreen;
constexpr Color kPreviewText = kMutedText;
constexpr Color kRowDivider = kDividers;
constexpr float kRowDividerIndent = 70.0f;
constexpr float kRowDividerWidth = 1.0f;
constexpr float kEmptyHintGap = 12.0f;
constexpr Color kEmptyHintText = kMutedText;

constexpr float kBadgeSide = 20.0f;
constexpr Color kBadgeFill = kUnreadGreen;
constexpr float kBadgeTextSize = 11.0f;
constexpr Color kBadgeText = kWhite;
constexpr float kBadgePadding = 6.0f;  // from the count to the pill's ends
// Counts above this are drawn as the overflow text instead of their digits.
constexpr std::uint32_t kBadgeMaxCount = 999;
constexpr const char* kBadgeOverflow = "999+";
constexpr std::string_view kEllipsis = "…";

constexpr Color kAvatarLetter = kWhite;
// The letter's font size is this fraction of the avatar diameter; for the list's 46-point avatar,
// 0.44 × 46 = 20.24.
constexpr float kAvatarLetterScale = 0.44f;

ImFont* small_font() { return font_of(TextStyle::Small); }

// The widest end of the current layout region (the frame's inner right edge inside a FrameBox).
float region_right() { return ImGui::GetCurrentWindow()->WorkRect.Max.x; }

// Reserves a row of `height` from `top_left` to the region's right edge and leaves the cursor
// below it.
void claim_row(ImVec2 top_left, float height) {
    ImGui::SetCursorScreenPos(top_left);
    // The Dummy spans to the region's right edge so the window's content covers the whole row and
    // the cursor moves below it. The width is clamped at 0 when top_left lies past the edge.
    ImGui::Dummy(ImVec2(std::max(0.0f, region_right() - top_left.x), height));
}

struct StatusLabel {
    const char* text;
    Color color;
};
// Being logged in takes precedence over the mode: a logged-in user shows online in any mode.
StatusLabel connection_status(NetworkMode network_mode, bool logged_in) {
    if (logged_in) return {"● online", kOnlineText};
    if (network_mode == NetworkMode::Demo) return {"demo", kOfflineText};
    return {"○ offline", kOfflineText};
}

// The title row must fit both the 15.5-point name face and the small face of the time.
float title_row_height() { return std::max(font_at_size(kNameSize)->FontSize, small_font()->FontSize); }
float preview_line_height(const ContactRowSummary& row) {
    // With unread messages, the line grows to at least the badge's 20-point side.
    return row.unread != 0 ? std::max(small_font()->FontSize, kBadgeSide) : small_font()->FontSize;
}
// The text block is the title row, one vertical spacing, and the preview line. contact_row centres
// this block against the avatar.
float list_item_height(const ContactRowSummary& row) {
    return title_row_height() + ImGui::GetStyle().ItemSpacing.y + preview_line_height(row);
}

// Text that ends at `right` so a long name or preview never runs under the right-hand item: what
// does not fit is cut at a character and ends in "…" (and the clip keeps any glyph that still
// reaches past the edge from showing there).
void clipped_text_at(ImVec2 pos, float right, ImFont* font, Color color, std::string_view text) {
    const float room = std::max(0.0f, right - pos.x);
    std::string shown;
    if (text_size(font, text).x > room) {
        const float ellipsis = text_size(font, kEllipsis).x;
        const char* fits = text.data();
        // With no wrap and a maximum width of room minus the ellipsis width, CalcTextSizeA stops
        // at the last whole character that fits and returns its end in `fits`. For example, with
        // room 100 and an ellipsis 10 wide, the prefix gets up to 90 points.
        font->CalcTextSizeA(font->FontSize, std::max(0.0f, room - ellipsis), 0.0f, text.data(), text.data() + text.size(),
                            &fits);
        shown.assign(text.data(), fits);
        shown += kEllipsis;
        // From here `text` views `shown`, which lives until the function returns.
        text = shown;
    }
    // The clip rect is `room` wide and one font height tall.
    ImGui::PushClipRect(pos, ImVec2(pos.x + room, pos.y + font->FontSize), true);
    text_at(pos, font, color, text);
    ImGui::PopClipRect();
}

// The count as drawn in the badge: past three digits it would not fit even a pill.
std::string badge_count(std::uint32_t count) { return count > kBadgeMaxCount ? kBadgeOverflow : std::to_string(count); }

// A circle for one or two digits, a pill as wide as the count needs for more.
float badge_width(std::uint32_t count) {
    // The width is the larger of the 20-point side and the text width plus 6 on each end. A text 8
    // wide gives exactly 20, a circle; anything wider gives a pill.
    return std::max(kBadgeSide, text_size(font_at_size(kBadgeTextSize), badge_count(count)).x + 2 * kBadgePadding);
}

}  // namespace

void contacts_panel(MessengerApp& app) {
    {
        FrameBox header(kHeaderMargins, kHeaderFill);
        side_header_row(app.network_mode, app.logged_in);
    }
    // In network mode without a login, the panel shows only the login card and the settings, with
    // no search field or list.
    if (app.network_mode == NetworkMode::Network && !app.logged_in) {
        {
            FrameBox card(kLoginMargins, std::nullopt);
            login_card(app);
        }
        settings_area(app);
        return;
    }
    {
        FrameBox area(kSearchAreaMargins, kSearchAreaFill);
        search_frame(app.search_text);
    }
    add_space(kSearchGap);

    const std::vector<std::string> names = visible_contacts(app);

    // The list fills the height the settings block leaves, so the block never covers its rows.
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    // The list gets the space left minus the settings block and one spacing. The clamp to 1 in
    // BeginChild keeps ImGui from reading a zero or negative height as "fill the remaining space".
    const float list_h = avail.y - settings_area_height(app, avail.x) - ImGui::GetStyle().ItemSpacing.y;
    std::optional<std::string> clicked;
    // Inside the list, vertical item spacing is zero so rows stack edge to edge; the divider lines
    // separate them. The style is popped after EndChild.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 0.0f));
    // One stroke narrower than the panel: a child window is drawn over its parent, and would
    // otherwise cover the panel's separator line on its right edge.
    if (ImGui::BeginChild("contact_list", ImVec2(avail.x - kStrokeWidth, std::max(1.0f, list_h)), false)) {
        clicked = contact_rows(names, app);
    }
    // ImGui requires EndChild whether or not BeginChild returned true.
    ImGui::EndChild();
    ImGui::PopStyleVar();

    // The click is applied only after the list has been drawn, so every row in this frame saw the
    // same open chat and unread counts.
    if (clicked) {
        app.unread_counts.erase(*clicked);
        app.open_chat = std::move(*clicked);
    }
    settings_area(app);
}

// ---- header ------------------------------------------------------------------------------------

void side_header_row(NetworkMode network_mode, bool logged_in) {
    const ImVec2 top_left = ImGui::GetCursorScreenPos();
    const StatusLabel status = connection_status(network_mode, logged_in);
    const float row_h = std::max(font_at_size(kLogoSize)->FontSize, small_font()->FontSize);
    // The logo is centred vertically within the taller of the logo face and the small face.
    ImGui::SetCursorScreenPos(ImVec2(top_left.x, top_left.y + (row_h - font_at_size(kLogoSize)->FontSize) / 2));
    logo_label();
    // The status text is placed against the region's right edge. claim_row then reserves the full
    // row so the cursor ends below the header.
    RightToLeft rest(region_right(), top_left.y, row_h);
    ImGui::SetCursorScreenPos(rest.next(ImVec2(text_size(small_font(), status.text).x, small_font()->FontSize)));
    connection_status_label(network_mode, logged_in);
    claim_row(top_left, row_h);
}

void logo_label() { colored_text(font_at_size(kLogoSize), kLogoText, "Nimbra"); }

void connection_status_label(NetworkMode network_mode, bool logged_in) {
    const StatusLabel status = connection_status(network_mode, logged_in);
    colored_text(small_font(), status.color, status.text);
}

// ---- search --------------------------------------------------------------------------------------

void search_frame(std::string& search_text) {
    FrameBox field(kSearchFieldMargins, kSearchFieldFill, kSearchFieldRadius);
    search_row_layout(search_text);
}

void search_row_layout(std::string& search_text) { contact_search_row(search_text); }

void contact_search_row(std::string& search_text) {
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, kSearchEditPadding);
    // This aligns the lens with the text inside the edit's frame padding, and it must run while
    // the smaller padding is pushed.
    ImGui::AlignTextToFramePadding();
    // A label face: the lens takes its colour there (the body style keeps colour emoji for text).
    colored_text(font_at_size(kSearchIconSize), kSearchIconText, "🔍");
    ImGui::SameLine();
    // No frame of its own: the rounded field around it is the frame.
    ImGui::PushStyleColor(ImGuiCol_FrameBg, ImVec4(0, 0, 0, 0));
    // -FLT_MIN makes the edit fill the width up to the region's right edge.
    ImGui::SetNextItemWidth(-FLT_MIN);
    ImGui::InputTextWithHint("##search", "Wyszukaj lub rozpocznij nowy czat", &search_text);
    want_glyphs(ImGui::GetFont(), search_text);
    ImGui::PopStyleColor();
    ImGui::PopStyleVar();
}

// ---- list ----------------------------------------------------------------------------------------

std::optional<std::string> contact_rows(const std::vector<std::string>& names, const MessengerApp& app) {
    std::optional<std::string> clicked;
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    const float list_left = ImGui::GetCursorScreenPos().x;
    const float list_right = window->WorkRect.Max.x;
    // A name the server lists twice is shown twice: each row's id is the name with the number
    // of earlier rows of that name, so every row keeps its own click state.
    std::unordered_map<std::string_view, int> seen;
    for (const auto& name : names) {
        ImGui::PushID(name.data(), name.data() + name.size());
        // For example, names {"ana", "ana"} give the IDs ana/0 and ana/1. The two PopID calls
        // below undo both pushes.
        ImGui::PushID(seen[name]++);
        const bool open = app.open_chat && *app.open_chat == name;
        ImRect rect;
        {
            FrameBox row(kRowMargins, open ? kOpenRowFill : kRowFill);
            contact_row_layout(app, name);
            // close() ends the frame and returns its rect, which the divider and the click area
            // below both need.
            rect = row.close();
        }
        // The divider starts 70 points in, past the avatar. It is raised half a stroke so the line
        // stays inside the row's rect.
        hairline(window->DrawList, ImVec2(list_left + kRowDividerIndent, rect.Max.y - kRowDividerWidth / 2),
                 ImVec2(list_right, rect.Max.y - kRowDividerWidth / 2), kRowDivider.u32(), kRowDividerWidth);
        // The click area covers the whole row rect after its contents are drawn. If more than one
        // row reports a click, the later row wins.
        if (click_area(rect, "row")) clicked = name;
        ImGui::PopID();
        ImGui::PopID();
    }
    if (names.empty()) {
        add_space(kEmptyHintGap);
        empty_list_hint();
    }
    return clicked;
}

void empty_list_hint() {
    constexpr std::string_view hint = "brak rozmów — wyślij komuś zaproszenie";
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const float width = region_right() - pos.x;
    // The hint is centred in the region; when it is wider than the region, the clamp keeps it at
    // the left edge.
    const float x = pos.x + std::max(0.0f, (width - text_size(small_font(), hint).x) / 2);
    text_at(ImVec2(x, pos.y), small_font(), kEmptyHintText, hint);
}

void contact_row_layout(const MessengerApp& app, const std::string& name) { contact_row(app, name); }

void contact_row(const MessengerApp& app, const std::string& name) {
    const ContactRowSummary row = contact_row_summary(app, name);
    const ImVec2 top_left = ImGui::GetCursorScreenPos();
    const float item_h = list_item_height(row);
    // The row is as tall as the taller of the 46-point avatar and the text block, and the shorter
    // of the two is centred.
    const float row_h = std::max(kListAvatarDiameter, item_h);
    ImGui::SetCursorScreenPos(ImVec2(top_left.x, top_left.y + (row_h - kListAvatarDiameter) / 2));
    draw_avatar(name, kListAvatarDiameter);
    ImGui::SetCursorScreenPos(
        ImVec2(top_left.x + kListAvatarDiameter + kAvatarTextGap, top_left.y + (row_h - item_h) / 2));
    conversation_list_item(name, row);
    claim_row(top_left, row_h);
}

void conversation_list_item(const std::string& name, const ContactRowSummary& row) {
    const ImVec2 top_left = ImGui::GetCursorScreenPos();
    conversation_title_row(name, row);
    ImGui::SetCursorScreenPos(ImVec2(top_left.x, top_left.y + title_row_height() + ImGui::GetStyle().ItemSpacing.y));
    conversation_preview_line(row);
}

void conversation_title_row(const std::string& name, const ContactRowSummary& row) {
    const ImVec2 top_left = ImGui::GetCursorScreenPos();
    const float row_h = title_row_height();
    RightToLeft rest(region_right(), top_left.y, row_h);
    // The time is reserved first at the right edge. The name is then clipped to end one item
    // spacing before it.
    const ImVec2 time_pos = rest.next(ImVec2(text_size(small_font(), row.time).x, small_font()->FontSize));
    ImFont* name_font = font_at_size(kNameSize);
    clipped_text_at(ImVec2(top_left.x, top_left.y + (row_h - name_font->FontSize) / 2),
                    rest.edge() - ImGui::GetStyle().ItemSpacing.x, name_font, kNameText, name);
    ImGui::SetCursorScreenPos(time_pos);
    list_time_label(row);
}

void list_time_label(const ContactRowSummary& row) {
    colored_text(small_font(), row.unread != 0 ? kUnreadTimeText : kTimeText, row.time);
}

void conversation_preview_line(const ContactRowSummary& row) {
    const ImVec2 top_left = ImGui::GetCursorScreenPos();
    const float line_h = preview_line_height(row);
    RightToLeft rest(region_right(), top_left.y, line_h);
    std::optional<ImVec2> badge_pos;
    // The badge is reserved only when there are unread messages. The preview stops one spacing
    // short of the badge, or else at the region's edge.
    if (row.unread != 0) badge_pos = rest.next(ImVec2(badge_width(row.unread), kBadgeSide));
    const float text_right = badge_pos ? rest.edge() - ImGui::GetStyle().ItemSpacing.x : rest.edge();
    clipped_text_at(ImVec2(top_left.x, top_left.y + (line_h - small_font()->FontSize) / 2), text_right, small_font(),
                    kPreviewText, row.preview);
    if (!badge_pos) return;
    ImGui::SetCursorScreenPos(*badge_pos);
    unread_badge(row.unread);
}

void unread_badge(std::uint32_t count) {
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const float width = badge_width(count);
    // The Dummy claims the badge's space. The shape is a circle when the width equals the side;
    // otherwise it is a rounded rect with radius half the side, which makes a pill.
    ImGui::Dummy(ImVec2(width, kBadgeSide));
    const ImVec2 centre(pos.x + width / 2, pos.y + kBadgeSide / 2);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    if (width <= kBadgeSide) {
        dl->AddCircleFilled(centre, kBadgeSide / 2, kBadgeFill.u32());
    } else {
        dl->AddRectFilled(pos, ImVec2(pos.x + width, pos.y + kBadgeSide), kBadgeFill.u32(), kBadgeSide / 2);
    }
    text_centred(dl, centre, font_at_size(kBadgeTextSize), kBadgeText, badge_count(count));
}

// ---- avatar --------------------------------------------------------------------------------------

void draw_avatar(std::string_view name, float diameter) {
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(diameter, diameter));
    const ImVec2 centre(pos.x + diameter / 2, pos.y + diameter / 2);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // The fill comes from kAvatarPalette at avatar_palette_index(name), and the initial from
    // avatar_letter(name), centred in the circle.
    const Color fill = rgb(kAvatarPalette[avatar_palette_index(name)]);
    dl->AddCircleFilled(centre, diameter / 2, fill.u32());
    text_centred(dl, centre, font_at_size(kAvatarLetterScale * diameter), kAvatarLetter, avatar_letter(name));
}

}  // namespace nimbra::ui
