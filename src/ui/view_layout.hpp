// The drawing helpers of the views, the ones ImGui 1.86 lacks, written once:
//
//   Margins / Corners / Shadow / FrameStyle / FrameBox
//                        a frame around a group of items: fill, per-side inner margin, a radius
//                        per corner and a drop shadow; as wide as the available width or as
//                        its content asks; its items see the inner right edge as the edge of
//                        the available width (so "as wide as the rest" widgets stop there)
//   text_size / colored_text / wrapped_text / text_at / text_centred
//                        labels in a face and colour: at the cursor, wrapped at a screen x, at
//                        a position, centred in a rectangle; every one asks the atlas for
//                        the glyphs it lacks (fonts.hpp)
//   button_size / small_button
//                        ImGui's buttons measured, and the small button with its own colour
//   hyperlink            a label that opens its target through an opener (by default the
//                        platform's, the desktop's browser)
//   spinner              a turning three-quarter ring
//   selectable_value     a selectable label bound to a value
//   collapsing_header    a header whose open state ImGui keeps for the rest of the run
//   RightToLeft / BottomUp
//                        rows laid out from the right edge leftwards and blocks from a bottom
//                        edge upwards, each item aligned in the row's height or column's width
//   click_area / click_box
//                        click sensing on a rectangle (no layout space) or on a box at the
//                        cursor; both report their id to ImGui's item hooks like a button
//   add_space            a vertical gap on top of the style's item spacing
//
// The scroll area that fills the space and sticks to the bottom is message_list_scroll's
// (its heights come from the row cache); the side panel's list fills the space with BeginChild.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "imgui.h"
#include "imgui_internal.h"
#include "ui/theme.hpp"

namespace nimbra::ui {

struct Margins {
    float left = 0, right = 0, top = 0, bottom = 0;
};

struct Corners {
    float top_left = 0, top_right = 0, bottom_left = 0, bottom_right = 0;

    [[nodiscard]] static constexpr Corners all(float r) { return Corners{r, r, r, r}; }
    [[nodiscard]] constexpr Corners grown(float by) const {
        return Corners{top_left + by, top_right + by, bottom_left + by, bottom_right + by};
    }
};

// A soft shadow below a frame: offset, blur radius and the colour at its full strength.
struct Shadow {
    ImVec2 offset;
    float blur = 0;
    Color color;
};

struct FrameStyle {
    Margins margins;
    std::optional<Color> fill;
    Corners corners;
    std::optional<Shadow> shadow;
};

// A horizontal or vertical stroke of `width` points from a to b, snapped to whole pixels so
// that a 1-point separator is one crisp pixel row or column rather than two half-tone ones.
void hairline(ImDrawList* list, ImVec2 a, ImVec2 b, ImU32 color, float width = 1.0f);

// A filled rectangle with its own radius at each corner (radii clamped to half the sides).
void fill_rounded(ImDrawList* list, ImVec2 min, ImVec2 max, Corners corners, ImU32 color);

// A frame drawn behind the items submitted while it lives, its top left corner at the cursor.
// The fill (and shadow) go on a channel below the items, painted when the frame closes and
// its height is known. The frame is as wide as the available width, or `inner_width` plus its
// margins when that is given; on close the cursor moves below it.
class FrameBox {
public:
    explicit FrameBox(const FrameStyle& style, std::optional<float> inner_width = std::nullopt);
    FrameBox(Margins margins, std::optional<Color> fill, float rounding = 0.0f)
        : FrameBox(FrameStyle{margins, fill, Corners::all(rounding), std::nullopt}) {}
    ~FrameBox();
    FrameBox(const FrameBox&) = delete;
    FrameBox& operator=(const FrameBox&) = delete;

    // Inner right edge, in screen coordinates.
    [[nodiscard]] float inner_right() const { return inner_right_; }
    // Ends the frame early and returns its outer rectangle (the destructor then does nothing).
    ImRect close();

private:
    FrameStyle style_;
    ImVec2 outer_min_;
    float outer_width_;
    float inner_right_;
    float saved_work_max_x_;
    float saved_content_max_x_;
    ImDrawListSplitter splitter_;
    bool open_ = true;
};

// A click sensor over `rect` that takes no layout space: true on a primary click released over
// it. `str_id` is pushed on the current ID stack.
bool click_area(const ImRect& rect, const char* str_id);
// The same over a box of `size` at the cursor, which takes its layout space.
bool click_box(const char* str_id, ImVec2 size);

// Advances the cursor by `height` below the last item (the next item keeps its item spacing).
void add_space(float height);

// The size of `text` in `font` (single line, or wrapped at `wrap_width` when positive).
[[nodiscard]] ImVec2 text_size(ImFont* font, std::string_view text, float wrap_width = 0.0f);

// A label at the cursor in `font` and `color`; wrapped at the available width when `wrap`.
enum class Wrap : bool { No = false, Yes = true };
void colored_text(ImFont* font, Color color, std::string_view text, Wrap wrap = Wrap::No);

// A label at the cursor wrapped at the screen x `wrap_right`.
void wrapped_text(ImFont* font, Color color, std::string_view text, float wrap_right);

// A label whose top left corner is at `pos` (screen coordinates), wrapped at the screen x
// `wrap_right` when it is given. Leaves the cursor below it.
void text_at(ImVec2 pos, ImFont* font, Color color, std::string_view text,
             std::optional<float> wrap_right = std::nullopt);

// A single-line text centred on `centre`, painted without an item (icons, badges, letters).
void text_centred(ImDrawList* list, ImVec2 centre, ImFont* font, Color color, std::string_view text);

// The size of ImGui's button with `label` in `font`; the small button is one line high.
[[nodiscard]] ImVec2 button_size(ImFont* font, std::string_view label);
[[nodiscard]] float small_button_width(ImFont* font, std::string_view label);

// The small button in small text with its own text colour; `id` keeps equal labels apart.
bool small_button(std::string_view text, std::string_view id, Color color);

// Opens a link's target (the platform's open_url unless a test replaces it).
using UrlOpener = std::function<void(std::string_view url)>;
[[nodiscard]] UrlOpener platform_url_opener();

// A link in small text and the hyperlink colour, wrapped at the screen x `wrap_right`: the hand
// cursor and an underline on hover; a click opens `target` with `open`. Returns the click.
bool hyperlink(std::string_view label, std::string_view id, std::string_view target, float wrap_right,
               const UrlOpener& open);

// A spinner of `size` at the cursor, centred on the current line's height.
void spinner(float size, Color color);

// A selectable label in `font` bound to `field`: selected while it holds `value`, a click
// stores `value`. Returns the click.
template <typename T>
bool selectable_value(ImFont* font, std::string_view label, T& field, T value) {
    ScopedFont scoped(font);
    const std::string text(label);
    const ImVec2 size = text_size(font, label);
    if (!ImGui::Selectable(text.c_str(), field == value, 0, ImVec2(size.x, 0))) return false;
    field = value;
    return true;
}

// A collapsing header with `text` in `font` and `color`, its open state kept by ImGui under
// `str_id` (closed when first shown). Returns whether it is open; the body is the caller's.
bool collapsing_header(const char* str_id, std::string_view text, ImFont* font, Color color);
// Whether the header `str_id` of the current ID stack is open, before it is drawn.
[[nodiscard]] bool collapsing_header_open(const char* str_id);

// Items placed from `right` leftwards in a row from `top` of `height`, each one centred in the
// row's height, with the style's item spacing between them.
class RightToLeft {
public:
    RightToLeft(float right, float top, float height) : edge_(right), top_(top), height_(height) {}
    // Top left corner of the next item of `size`.
    ImVec2 next(ImVec2 size);
    // The left end of the items placed so far.
    [[nodiscard]] float edge() const { return edge_; }

private:
    float edge_;
    float top_;
    float height_;
    bool edge_spaced_ = false;  // an item was placed: the next one keeps the spacing from it
};

// Blocks placed from `bottom` upwards, left-aligned at `left`, each one item spacing above the
// one placed before.
class BottomUp {
public:
    BottomUp(float left, float bottom) : left_(left), edge_(bottom) {}
    // Top left corner of the next block of `height`.
    ImVec2 next(float height);

private:
    float left_;
    float edge_;
};

}  // namespace nimbra::ui
