/*
 * Implements the view drawing helpers on ImGui's current window and its draw list. FrameBox splits
 * the draw list into two channels so its items are drawn first on the upper channel while the fill
 * and shadow go on the lower one once close() knows the height. While a frame is open it narrows
 * the window's work and content right edges; they are restored on close, so it must close in the
 * reverse order it was opened. The text, button and link helpers ask fonts.hpp for missing glyphs
 * before drawing. The click sensors, spinner and row placers add items or geometry at the cursor.
 */
#include "ui/view_layout.hpp"

#include <algorithm>
#include <cmath>
#include <cfloat>
#include <string>

#include "platform/open_url.hpp"
#include "ui/fonts.hpp"

namespace nimbra::ui {

namespace {

// ImGui has no blur: the shadow is a few rounded rectangles, each grown by a step of the blur
// radius, whose alphas add up to the shadow's under the frame and fade out over the blur.
constexpr int kShadowLayers = 3;

// Layers go from largest to smallest, each with a/3 of the alpha, so the overlap under the frame
// adds up to about the full alpha. For blur 6 the grows are 3, 1 and -1. For alpha 90 each layer
// gets 30, but integer division makes alpha 100 total 99. A negative grow shrinks the corners, and
// fill_rounded clamps them at zero.
void drop_shadow(ImDrawList* list, ImVec2 min, ImVec2 max, Corners corners, const Shadow& shadow) {
    const auto layer_alpha = static_cast<std::uint8_t>(shadow.color.a / kShadowLayers);
    for (int i = kShadowLayers; i >= 1; --i) {
        const float grow = shadow.blur * static_cast<float>(i) / static_cast<float>(kShadowLayers) - 0.5f * shadow.blur;
        const ImVec2 g(grow, grow);
        fill_rounded(list, min + shadow.offset - g, max + shadow.offset + g, corners.grown(grow),
                     shadow.color.with_alpha(layer_alpha).u32());
    }
}

// Reports an item's label to ImGui's item hooks as buttons with text do.
void report_item(const char* label) {
    // g and label are voided so this compiles when the test-engine hook macro expands to nothing.
    ImGuiContext& g = *GImGui;
    (void)g;
    (void)label;
    IMGUI_TEST_ENGINE_ITEM_INFO(g.LastItemData.ID, label, g.LastItemData.StatusFlags);
}

// Arc 1.5π is the three-quarter ring. One turn a second in 8 steps moves the picture every 1/8 s.
constexpr float kSpinnerTurnsPerSecond = 1.0f;
constexpr float kSpinnerArc = 1.5f * IM_PI;
constexpr float kSpinnerStroke = 2.0f;
constexpr float kSpinnerInset = 1.5f;
constexpr int kSpinnerSegments = 24;
// The arc moves in steps: between two of them a frame draws the same picture, which the shell
// then does not present again, so a spinner on screen costs a few presented frames a second
// instead of every frame the window draws.
constexpr float kSpinnerStepsPerTurn = 8.0f;

}  // namespace

// The radii are clamped to [0, half the shorter side]; for a 100 x 40 rectangle a radius of 30
// becomes 20. The max with 0 keeps inverted rectangles from giving a negative bound.
void fill_rounded(ImDrawList* list, ImVec2 min, ImVec2 max, Corners r, ImU32 color) {
    const float limit = std::min(max.x - min.x, max.y - min.y) * 0.5f;
    const auto clamp = [&](float v) { return std::clamp(v, 0.0f, std::max(0.0f, limit)); };
    r = {clamp(r.top_left), clamp(r.top_right), clamp(r.bottom_left), clamp(r.bottom_right)};
    if (r.top_left == r.top_right && r.top_left == r.bottom_left && r.top_left == r.bottom_right) {
        list->AddRectFilled(min, max, color, r.top_left);
        return;
    }
    // PathArcToFast counts a circle in 12 steps: 0 is right, 3 is down (screen y), 6 is left and 9
    // is up. The four quarter arcs trace the outline clockwise into one convex path.
    list->PathArcToFast(ImVec2(min.x + r.top_left, min.y + r.top_left), r.top_left, 6, 9);
    list->PathArcToFast(ImVec2(max.x - r.top_right, min.y + r.top_right), r.top_right, 9, 12);
    list->PathArcToFast(ImVec2(max.x - r.bottom_right, max.y - r.bottom_right), r.bottom_right, 0, 3);
    list->PathArcToFast(ImVec2(min.x + r.bottom_left, max.y - r.bottom_left), r.bottom_left, 3, 6);
    list->PathFillConvex(color);
}

// Example: with 300 available, margins of 12 and the cursor at x 10, outer_width_ is 300 and
// inner_right_ is 298. Items go to channel 1 so the background painted later on channel 0 lands
// beneath them.
FrameBox::FrameBox(const FrameStyle& style, std::optional<float> inner_width) : style_(style) {
    const Margins& m = style_.margins;
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    outer_min_ = ImGui::GetCursorScreenPos();
    outer_width_ = inner_width ? m.left + *inner_width + m.right : std::max(0.0f, ImGui::GetContentRegionAvail().x);
    inner_right_ = outer_min_.x + outer_width_ - m.right;
    splitter_.Split(window->DrawList, 2);
    splitter_.SetCurrentChannel(window->DrawList, 1);
    // Items that size themselves to the available width (text edits, headers, wrapped text)
    // read these two edges; narrowed, they stop at the frame's right margin.
    saved_work_max_x_ = window->WorkRect.Max.x;
    saved_content_max_x_ = window->ContentRegionRect.Max.x;
    window->WorkRect.Max.x = inner_right_;
    window->ContentRegionRect.Max.x = inner_right_;
    // The cursor moves to the inner top-left corner. The group lets close() read the content's
    // bounding box from EndGroup.
    ImGui::SetCursorScreenPos(ImVec2(outer_min_.x + m.left, outer_min_.y + m.top));
    ImGui::BeginGroup();
}

ImRect FrameBox::close() {
    const Margins& m = style_.margins;
    // After the first close this only returns a rectangle, so the destructor draws nothing twice.
    if (!open_) return ImRect(outer_min_, ImVec2(outer_min_.x + outer_width_, outer_min_.y + m.top + m.bottom));
    open_ = false;
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    ImGui::EndGroup();
    // An empty frame still gets its margins. With top 8 and bottom 8 it is 16 tall.
    const float content_bottom = std::max(ImGui::GetItemRectMax().y, outer_min_.y + m.top);
    const ImRect outer(outer_min_, ImVec2(outer_min_.x + outer_width_, content_bottom + m.bottom));
    // The edges are restored before painting. The shadow is drawn before the fill so the fill
    // covers it, then the merge puts channel 0 under the items.
    window->WorkRect.Max.x = saved_work_max_x_;
    window->ContentRegionRect.Max.x = saved_content_max_x_;
    splitter_.SetCurrentChannel(window->DrawList, 0);
    if (style_.shadow) drop_shadow(window->DrawList, outer.Min, outer.Max, style_.corners, *style_.shadow);
    if (style_.fill) fill_rounded(window->DrawList, outer.Min, outer.Max, style_.corners, style_.fill->u32());
    splitter_.Merge(window->DrawList);
    // Back at the outer corner, a Dummy of the whole size advances layout past the bottom margin
    // as one item.
    ImGui::SetCursorScreenPos(outer.Min);
    ImGui::Dummy(outer.GetSize());
    return outer;
}

FrameBox::~FrameBox() { close(); }

// ItemAdd fails for clipped rectangles, so offscreen areas never click. No ItemSize is called, so
// layout is untouched.
bool click_area(const ImRect& rect, const char* str_id) {
    const ImGuiID id = ImGui::GetID(str_id);
    if (!ImGui::ItemAdd(rect, id)) return false;
    bool hovered = false;
    bool held = false;
    const bool clicked = ImGui::ButtonBehavior(rect, id, &hovered, &held);
    report_item(str_id);
    return clicked;
}

// ItemSize reserves the box and moves the cursor before the sensor is registered at the old
// position.
bool click_box(const char* str_id, ImVec2 size) {
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    ImGui::ItemSize(size);
    return click_area(ImRect(pos, pos + size), str_id);
}

// CursorMaxPos grows too, so the gap counts toward the window's content size and scrolling.
void add_space(float height) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    window->DC.CursorPos.y += height;
    window->DC.CursorMaxPos.y = std::max(window->DC.CursorMaxPos.y, window->DC.CursorPos.y);
}

// A wrap width of 0 means a single line; FLT_MAX lifts the size limit.
ImVec2 text_size(ImFont* font, std::string_view text, float wrap_width) {
    return font->CalcTextSizeA(font->FontSize, FLT_MAX, wrap_width, text.data(), text.data() + text.size());
}

void colored_text(ImFont* font, Color color, std::string_view text, Wrap wrap) {
    want_glyphs(font, text);
    ScopedFont scoped(font);
    ImGui::PushStyleColor(ImGuiCol_Text, color.vec4());
    // A wrap position of 0 wraps at the content region's right edge, which an open FrameBox
    // narrows to its inner edge.
    if (wrap == Wrap::Yes) ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    if (wrap == Wrap::Yes) ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
}

// Example: wrap_right 400 in a window at x 100 with no scroll gives a local wrap position of 300.
// If wrap_right is left of the cursor, left + 1 is used instead.
void wrapped_text(ImFont* font, Color color, std::string_view text, float wrap_right) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    // PushTextWrapPos takes window-local x; at least one pixel so 0 does not mean "window edge".
    const float left = ImGui::GetCursorScreenPos().x;
    ImGui::PushTextWrapPos(std::max(wrap_right, left + 1.0f) - window->Pos.x + window->Scroll.x);
    colored_text(font, color, text);
    ImGui::PopTextWrapPos();
}

void text_at(ImVec2 pos, ImFont* font, Color color, std::string_view text, std::optional<float> wrap_right) {
    ImGui::SetCursorScreenPos(pos);
    if (!wrap_right) return colored_text(font, color, text);
    wrapped_text(font, color, text, *wrap_right);
}

// Drawn straight to the list, with no item, layout or hit testing.
void text_centred(ImDrawList* list, ImVec2 centre, ImFont* font, Color color, std::string_view text) {
    want_glyphs(font, text);
    const ImVec2 size = text_size(font, text);
    list->AddText(font, font->FontSize, ImVec2(centre.x - size.x * 0.5f, centre.y - size.y * 0.5f), color.u32(),
                  text.data(), text.data() + text.size());
}

// Text size plus FramePadding on each side.
ImVec2 button_size(ImFont* font, std::string_view label) {
    const ImVec2 text = text_size(font, label);
    const ImVec2 pad = ImGui::GetStyle().FramePadding;
    return ImVec2(text.x + 2 * pad.x, text.y + 2 * pad.y);
}

float small_button_width(ImFont* font, std::string_view label) { return button_size(font, label).x; }

bool small_button(std::string_view text, std::string_view id, Color color) {
    // The text before "##" is shown; the id after it keeps equal labels from sharing an ImGui id.
    const std::string label_id = std::string(text) + "##" + std::string(id);
    ImFont* font = font_of(TextStyle::Small);
    want_glyphs(font, text);
    ScopedFont scoped(font);
    ImGui::PushStyleColor(ImGuiCol_Text, color.vec4());
    const bool clicked = ImGui::SmallButton(label_id.c_str());
    ImGui::PopStyleColor();
    return clicked;
}

UrlOpener platform_url_opener() {
    // The result of open_url is discarded.
    return [](std::string_view url) { (void)nimbra::open_url(url); };
}

bool hyperlink(std::string_view label, std::string_view id, std::string_view target, float wrap_right,
               const UrlOpener& open) {
    ImFont* font = font_of(TextStyle::Small);
    want_glyphs(font, label);
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    // The wrap width is at least 1 so a link at or past wrap_right still measures as wrapped, not
    // as one line.
    const ImVec2 size = text_size(font, label, std::max(1.0f, wrap_right - pos.x));
    const std::string label_id = std::string(label) + "##" + std::string(id);
    const ImGuiID item = ImGui::GetID(label_id.c_str());
    const ImRect box(pos, pos + size);
    // The layout space is taken before ItemAdd, so a clipped link still moves the cursor.
    ImGui::ItemSize(size);
    if (!ImGui::ItemAdd(box, item)) return false;
    bool hovered = false, held = false;
    const bool clicked = ImGui::ButtonBehavior(box, item, &hovered, &held);
    ImDrawList* list = ImGui::GetWindowDrawList();
    list->AddText(font, font->FontSize, pos, kHyperlink.u32(), label.data(), label.data() + label.size(),
                  wrap_right - pos.x);
    if (hovered) {
        ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
        // The underline runs along the box bottom for the box's full width, under the last line of
        // a wrapped link.
        hairline(list, ImVec2(pos.x, box.Max.y), box.Max, kHyperlink.u32());
    }
    report_item(label_id.c_str());
    // A null opener still reports the click without opening anything.
    if (clicked && open) open(target);
    return clicked;
}

// The Dummy reserves max(size, line height) and the ring is centred vertically in it. The radius
// is inset 1.5 so the 2-point stroke stays inside the square.
void spinner(float size, Color color) {
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const float line_height = ImGui::GetTextLineHeight();
    const float top = pos.y + std::max(0.0f, (line_height - size) * 0.5f);
    ImGui::Dummy(ImVec2(size, std::max(size, line_height)));
    const float radius = size * 0.5f - kSpinnerInset;
    const ImVec2 centre(pos.x + size * 0.5f, top + size * 0.5f);
    // Example: at 2.3 s, steps is floor(18.4) = 18, so start is 18/8 · 2π. It changes only every
    // 1/8 s.
    const float steps = std::floor(static_cast<float>(ImGui::GetTime()) * kSpinnerTurnsPerSecond * kSpinnerStepsPerTurn);
    const float start = steps / kSpinnerStepsPerTurn * 2.0f * IM_PI;
    ImDrawList* list = ImGui::GetWindowDrawList();
    list->PathArcTo(centre, radius, start, start + kSpinnerArc, kSpinnerSegments);
    list->PathStroke(color.u32(), 0, kSpinnerStroke);
}

bool collapsing_header(const char* str_id, std::string_view text, ImFont* font, Color color) {
    want_glyphs(font, text);
    ScopedFont scoped(font);
    ImGui::PushStyleColor(ImGuiCol_Text, color.vec4());
    // NoTreePushOnOpen means the caller never calls TreePop. "%.*s" prints the view without
    // needing a terminator.
    const bool open = ImGui::TreeNodeEx(str_id, ImGuiTreeNodeFlags_NoTreePushOnOpen, "%.*s",
                                        static_cast<int>(text.size()), text.data());
    ImGui::PopStyleColor();
    return open;
}

bool collapsing_header_open(const char* str_id) {
    // Reads the open flag TreeNodeEx stores under the id of the same str_id, or 0 (closed) before
    // it was ever opened.
    return ImGui::GetStateStorage()->GetInt(ImGui::GetID(str_id), 0) != 0;
}

ImVec2 RightToLeft::next(ImVec2 size) {
    // The first item sits flush at the right edge. Example: right 300, spacing 8, widths 20 then
    // 30 give x 280 then 242.
    if (edge_spaced_) edge_ -= ImGui::GetStyle().ItemSpacing.x;
    edge_spaced_ = true;
    edge_ -= size.x;
    return ImVec2(edge_, top_ + (height_ - size.y) * 0.5f);
}

ImVec2 BottomUp::next(float height) {
    // Spacing is subtracted for every block, including the first. With bottom 500, spacing 4 and
    // height 20, the block's top is at 476.
    edge_ -= ImGui::GetStyle().ItemSpacing.y + height;
    return ImVec2(left_, edge_);
}

void hairline(ImDrawList* list, ImVec2 a, ImVec2 b, ImU32 color, float width) {
    const float w = std::max(1.0f, std::round(width));
    // A stroke is horizontal only when both y are equal; otherwise it is drawn vertically at a.x.
    if (a.y == b.y) {
        // Snaps the stroke's start to a whole pixel. With a.y 10.5 and width 1 it covers y 10 to
        // 11.
        const float y = std::floor(a.y - w * 0.5f + 0.5f);
        list->AddRectFilled(ImVec2(std::round(std::min(a.x, b.x)), y), ImVec2(std::round(std::max(a.x, b.x)), y + w),
                            color);
    } else {
        const float x = std::floor(a.x - w * 0.5f + 0.5f);
        list->AddRectFilled(ImVec2(x, std::round(std::min(a.y, b.y))), ImVec2(x + w, std::round(std::max(a.y, b.y))),
                            color);
    }
}

}  // namespace nimbra::ui
