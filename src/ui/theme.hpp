// The window's colours, text styles and the light theme built from them.
//
//   Colours      the recurring colours of the views as named constants (#RRGGBB, opaque)
//   TextStyle    body, small, strong, heading, button, monospace; sized faces for fixed sizes
//   apply_theme  ImGui's light theme with the messenger's values replaced
//
// Views name a colour or a style from here, never a raw value, except where their own layout
// gives a size (then font_at_size).
#pragma once

#include <cstdint>

#include "imgui.h"

namespace nimbra::ui {

// An sRGB colour with alpha, usable in constexpr tables.
struct Color {
    std::uint8_t r = 0, g = 0, b = 0, a = 255;

    [[nodiscard]] constexpr ImU32 u32() const { return IM_COL32(r, g, b, a); }
    [[nodiscard]] ImVec4 vec4() const { return ImVec4(r / 255.0f, g / 255.0f, b / 255.0f, a / 255.0f); }
    [[nodiscard]] constexpr Color with_alpha(std::uint8_t alpha) const { return Color{r, g, b, alpha}; }
};

// #RRGGBB as an opaque colour.
[[nodiscard]] constexpr Color rgb(std::uint32_t hex) {
    return Color{static_cast<std::uint8_t>(hex >> 16), static_cast<std::uint8_t>(hex >> 8),
                 static_cast<std::uint8_t>(hex), 255};
}

// Recurring colours.
inline constexpr Color kText = rgb(0x111B21);
inline constexpr Color kMutedText = rgb(0x667781);
inline constexpr Color kBrandGreen = rgb(0x008069);
inline constexpr Color kAccentGreen = rgb(0x00A884);
inline constexpr Color kUnreadGreen = rgb(0x25D366);
inline constexpr Color kLightFill = rgb(0xF0F2F5);
inline constexpr Color kWhite = rgb(0xFFFFFF);
inline constexpr Color kDividers = rgb(0xE2E5E9);
inline constexpr Color kWarning = rgb(0xB48200);

// Theme values of the window.
inline constexpr Color kWindowFill = kWhite;
inline constexpr Color kPanelFill = kWhite;
inline constexpr Color kNoninteractiveStroke = kDividers;  // separators, frames
inline constexpr Color kLabelText = kText;                 // ordinary labels
inline constexpr Color kButtonText = kText;                // idle interactive widgets
inline constexpr Color kSelectionFill = rgb(0xD2EAE3);     // selected text
inline constexpr Color kHyperlink = kBrandGreen;
inline constexpr Color kFaintFill = kLightFill;            // striped rows
inline constexpr Color kTextFieldFill = kLightFill;
inline constexpr float kStrokeWidth = 1.0f;
// The light theme's neutral widget fills (ImGui's own light theme tints buttons, fields and
// headers blue, which the window never shows): idle, hovered and pressed.
inline constexpr Color kWidgetFill = rgb(0xE6E6E6);
inline constexpr Color kWidgetHoverFill = rgb(0xDCDCDC);
inline constexpr Color kWidgetActiveFill = rgb(0xC8C8C8);

// Text styles. Each one is its own ImFont in the atlas (ImGui 1.86 has no font families and no
// sizes picked at draw time), every one with the same fallback faces merged in.
enum class TextStyle : std::uint8_t { Body = 0, Small, Strong, Heading, Button, Monospace };
inline constexpr int kTextStyleCount = 6;

// Sizes in logical points; the atlas rasterizes them times the monitor's content scale.
inline constexpr float kBodySize = 15.0f;  // ImGui's default 13 scaled for a 1180 x 780 window
inline constexpr float kSmallSize = 12.0f;
inline constexpr float kStrongSize = 15.0f;
inline constexpr float kHeadingSize = 19.0f;
inline constexpr float kButtonSize = 15.0f;
inline constexpr float kMonospaceSize = 14.0f;

// Fixed sizes the views' layouts name (proportional face); font_at_size picks among them. The
// body size among them is the views' labels' (the search lens), apart from the body style that
// user text and ImGui's widgets use.
inline constexpr float kSizedFaces[] = {11.0f, 13.5f, 14.5f, kBodySize, 15.5f, 16.0f, 0.44f * 38.0f,
                                        18.0f, 0.44f * 46.0f, 22.0f, 26.0f, 52.0f};

// The font of a text style, or of the sized face nearest to `size`. Both need the atlas built
// by build_fonts (fonts_atlas.hpp); before that they return ImGui's current font.
[[nodiscard]] ImFont* font_of(TextStyle style);
[[nodiscard]] ImFont* font_at_size(float size);

// Pushes a font for one scope.
class ScopedFont {
public:
    explicit ScopedFont(ImFont* font) { ImGui::PushFont(font); }
    explicit ScopedFont(TextStyle style) : ScopedFont(font_of(style)) {}
    ~ScopedFont() { ImGui::PopFont(); }
    ScopedFont(const ScopedFont&) = delete;
    ScopedFont& operator=(const ScopedFont&) = delete;
};

// ImGui's light theme with the messenger's values in place; `scale` is the monitor's content
// scale (sizes are multiplied by it).
[[nodiscard]] ImGuiStyle make_theme(float scale = 1.0f);
// Makes make_theme(scale) the style of the current context.
void apply_theme(float scale = 1.0f);

}  // namespace nimbra::ui
