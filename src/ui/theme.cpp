#include "ui/theme.hpp"

#include <cmath>
#include <cstddef>

namespace nimbra::ui {

namespace {

constexpr std::size_t kSizedFaceCount = sizeof(kSizedFaces) / sizeof(kSizedFaces[0]);

}  // namespace

// The atlas holds the text styles first, in enum order, then the sized faces in table order
// (fonts_atlas.cpp builds it that way).
ImFont* font_of(TextStyle style) {
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    const int index = static_cast<int>(style);
    if (atlas->Fonts.Size < kTextStyleCount) return ImGui::GetFont();
    return atlas->Fonts[index];
}

ImFont* font_at_size(float size) {
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    if (atlas->Fonts.Size < kTextStyleCount + static_cast<int>(kSizedFaceCount)) return ImGui::GetFont();
    std::size_t best = 0;
    for (std::size_t i = 1; i < kSizedFaceCount; ++i) {
        if (std::fabs(kSizedFaces[i] - size) < std::fabs(kSizedFaces[best] - size)) best = i;
    }
    return atlas->Fonts[kTextStyleCount + static_cast<int>(best)];
}

ImGuiStyle make_theme(float scale) {
    ImGuiStyle style;
    ImGui::StyleColorsLight(&style);
    ImVec4* c = style.Colors;
    c[ImGuiCol_WindowBg] = kWindowFill.vec4();
    c[ImGuiCol_PopupBg] = kWindowFill.vec4();
    // Scroll areas are drawn over their panel's own fill.
    c[ImGuiCol_ChildBg] = ImVec4(0.0f, 0.0f, 0.0f, 0.0f);
    c[ImGuiCol_MenuBarBg] = kPanelFill.vec4();
    c[ImGuiCol_Border] = kNoninteractiveStroke.vec4();
    c[ImGuiCol_Separator] = kNoninteractiveStroke.vec4();
    c[ImGuiCol_Text] = kLabelText.vec4();
    c[ImGuiCol_TextSelectedBg] = kSelectionFill.vec4();
    c[ImGuiCol_TableRowBgAlt] = kFaintFill.vec4();
    c[ImGuiCol_FrameBg] = kTextFieldFill.vec4();
    c[ImGuiCol_FrameBgHovered] = kTextFieldFill.vec4();
    c[ImGuiCol_FrameBgActive] = kTextFieldFill.vec4();
    c[ImGuiCol_Button] = kWidgetFill.vec4();
    c[ImGuiCol_ButtonHovered] = kWidgetHoverFill.vec4();
    c[ImGuiCol_ButtonActive] = kWidgetActiveFill.vec4();
    c[ImGuiCol_Header] = kSelectionFill.vec4();
    c[ImGuiCol_HeaderHovered] = kWidgetHoverFill.vec4();
    c[ImGuiCol_HeaderActive] = kWidgetActiveFill.vec4();
    c[ImGuiCol_NavHighlight] = kBrandGreen.vec4();
    c[ImGuiCol_CheckMark] = kBrandGreen.vec4();
    c[ImGuiCol_TableBorderLight] = kNoninteractiveStroke.vec4();
    c[ImGuiCol_TableBorderStrong] = kNoninteractiveStroke.vec4();
    // Thin lines as geometry: the atlas's baked line texels are not kept white once colour
    // glyphs are written into it, which darkened every 1-point stroke.
    style.AntiAliasedLinesUseTex = false;
    style.WindowBorderSize = kStrokeWidth;
    style.ChildBorderSize = kStrokeWidth;
    style.PopupBorderSize = kStrokeWidth;
    style.ScaleAllSizes(scale);
    return style;
}

void apply_theme(float scale) { ImGui::GetStyle() = make_theme(scale); }

}  // namespace nimbra::ui
