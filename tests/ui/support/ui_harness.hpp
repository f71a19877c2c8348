// A headless ImGui context for view tests: the window's fonts and theme, a built font atlas,
// a display size, and frames driven by the test with the frame time it chooses. No window and
// no GPU: frames run NewFrame, the view, Render, and the draw lists stay readable.
//
//   nimbra::ui::test::UiHarness ui;                  // 1180 x 780, app fonts and theme
//   ui.set_view([&] { nimbra::ui::login_card(app); }); // drawn inside a full-size window
//   ui.frame();                                      // one frame (1/60 s unless given)
//   ui.set_frame_view([&](Pass p) { ...; return PassLayout::Settled; }); // a view that lays out
//   ui.click("Zaloguj");                             // hover, press, release on the item
//   ui.click_at({40, 200});                          // the same at a point
//   ui.type("zażółć 📎");                            // characters into the active text field
//   ui.tap(ImGuiKey_Enter);                          // key down for one frame, then up
//   auto r = ui.item("Zaloguj");                     // rectangle of the last item so labelled
//   EXPECT_TRUE(ui.drawn_text_contains("niepołączony"));
//
// A frame is what the window shows: its passes (frame_passes.hpp) are run as the shell runs
// them, glyphs asked for are added to the atlas between passes, and what the helpers read is
// the last pass, the one the window would present.
//
// Items are found by the label a widget was given (the text before "##", or the whole label
// with its "##id"), as the last frame recorded them, so they must have been drawn in the
// previous frame. Each helper runs the frames a person's action takes and leaves the result
// of the last one readable. Drawn text is read back from the glyph quads of the draw lists, so
// blanks (which draw nothing) do not appear in it; drawn_text_contains compares without them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imgui.h"
#include "item_hooks.hpp"
#include "ui/fonts.hpp"
#include "ui/frame_passes.hpp"

namespace nimbra::ui::test {

// One labelled item of the last frame.
struct ItemRecord {
    ImGuiID id = 0;
    std::string label;  // as given to the widget, "##" part included
    ImRect rect;
    ImGuiItemStatusFlags flags = 0;
};

// One glyph drawn in the last frame, read back from the draw lists.
struct DrawnGlyph {
    char32_t codepoint = 0;
    ImVec2 pos;          // top-left of the quad
    ImU32 color = 0;     // vertex colour
    const ImFont* font = nullptr;
    bool fallback = false;  // drawn as the font's fallback glyph (the code point was missing)
};

struct HarnessOptions {
    ImVec2 display_size{1180.0f, 780.0f};
    bool app_fonts = true;       // false: ImGui's built-in font only (faster)
    bool full_window = true;     // the view runs inside a borderless window filling the display
};

class UiHarness {
public:
    UiHarness() : UiHarness(HarnessOptions{}) {}
    explicit UiHarness(const HarnessOptions& options);
    ~UiHarness();
    UiHarness(const UiHarness&) = delete;
    UiHarness& operator=(const UiHarness&) = delete;

    // The function drawn in every pass of every frame from now on; it never changes the layout.
    void set_view(std::function<void()> view);
    // A view that reports whether its pass laid out panels by sizes it then changed.
    void set_frame_view(std::function<PassLayout(Pass)> view) { view_ = std::move(view); }

    // Runs one frame of the view with input as currently set.
    void frame(float dt = 1.0f / 60.0f);
    void frames(int n, float dt = 1.0f / 60.0f);

    // Mouse: moves there (one frame), presses (one frame), releases (one frame).
    void move_mouse(ImVec2 pos);
    void click_at(ImVec2 pos, ImGuiMouseButton button = ImGuiMouseButton_Left);
    // Clicks the centre of the item labelled `label` in the last frame; fails the test (and
    // returns false) when there is none.
    bool click(std::string_view label, ImGuiMouseButton button = ImGuiMouseButton_Left);

    // Keyboard: UTF-8 text as typed characters (one frame); a key held for one frame, then
    // released (one more frame), with optional Ctrl/Shift.
    void type(std::string_view utf8);
    void tap(ImGuiKey key, bool ctrl = false, bool shift = false);

    // The last item of the last frame whose label (before "##") or full label is `label`.
    [[nodiscard]] std::optional<ItemRecord> item(std::string_view label) const;
    [[nodiscard]] const std::vector<ItemRecord>& items() const { return items_; }

    // What the last frame drew.
    [[nodiscard]] const ImDrawData* draw_data() const;
    [[nodiscard]] std::vector<DrawnGlyph> drawn_glyphs() const;
    [[nodiscard]] std::string drawn_text() const;  // UTF-8, without blanks
    [[nodiscard]] bool drawn_text_contains(std::string_view utf8) const;
    // True when some untextured triangle of the last frame has this colour.
    [[nodiscard]] bool filled_with(ImU32 color) const;

    [[nodiscard]] ImGuiContext* context() const { return ctx_; }
    [[nodiscard]] const FontAtlasReport& fonts() const { return fonts_; }
    // The passes of the last frame.
    [[nodiscard]] const FramePasses& passes() const { return passes_; }

private:
    static void on_item(void* self, ImGuiID id, const char* label, ImGuiItemStatusFlags flags, const ImRect& rect);

    ImGuiContext* ctx_ = nullptr;
    ItemHooks hooks_;
    HarnessOptions options_;
    FontAtlasReport fonts_;
    std::function<PassLayout(Pass)> view_;
    FramePasses passes_;
    std::vector<ItemRecord> items_;
    std::vector<ItemRecord> recording_;
};

// Text without the characters that draw no glyph (blanks, tabs, line ends).
[[nodiscard]] std::string without_blanks(std::string_view utf8);

}  // namespace nimbra::ui::test
