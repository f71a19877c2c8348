// Layout pieces the side panel and the chat header need and ImGui 1.86 lacks:
//
//   Margins / FrameBox   a frame around a group of items: fill, per-side inner margin, corner
//                        radius; its items see the frame's inner right edge as the edge of the
//                        available width (so "as wide as the rest" widgets stop at the margin)
//   add_space            a vertical gap on top of the style's item spacing
//   text_size / colored_text / text_at   labels in a text style or face, at the cursor or at a
//                        computed position (for right-aligned and centred items)
//
// ImGui has no right-to-left or bottom-up layouts; the views compute those positions from the
// sizes these helpers measure.
#pragma once

#include <optional>
#include <string_view>

#include "imgui.h"
#include "imgui_internal.h"
#include "ui/theme.hpp"

namespace nimbra::ui {

struct Margins {
    float left = 0, right = 0, top = 0, bottom = 0;
};

// A frame drawn behind the items submitted while it lives. The fill goes on a channel below
// the items, painted when the frame closes and its height is known. The frame is as wide as
// the available width at the cursor; on close the cursor moves below it.
class FrameBox {
public:
    FrameBox(Margins margins, std::optional<Color> fill, float rounding = 0.0f);
    ~FrameBox();
    FrameBox(const FrameBox&) = delete;
    FrameBox& operator=(const FrameBox&) = delete;

    // Inner right edge, in screen coordinates.
    [[nodiscard]] float inner_right() const { return inner_right_; }
    // Ends the frame early and returns its outer rectangle (the destructor then does nothing).
    ImRect close();

private:
    Margins margins_;
    std::optional<Color> fill_;
    float rounding_;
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

// Advances the cursor by `height` below the last item (the next item keeps its item spacing).
void add_space(float height);

// The size of `text` in `font` (single line, or wrapped at `wrap_width` when positive).
[[nodiscard]] ImVec2 text_size(ImFont* font, std::string_view text, float wrap_width = 0.0f);

// A label at the cursor in `font` and `color`; wrapped at the available width when `wrap`.
enum class Wrap : bool { No = false, Yes = true };
void colored_text(ImFont* font, Color color, std::string_view text, Wrap wrap = Wrap::No);

// A label whose top left corner is at `pos` (screen coordinates), wrapped at the screen x
// `wrap_right` when it is given. Leaves the cursor below it.
void text_at(ImVec2 pos, ImFont* font, Color color, std::string_view text,
             std::optional<float> wrap_right = std::nullopt);

}  // namespace nimbra::ui
