// The window's font atlas: the text styles of theme.hpp, each a base face with the fallback
// rows merged in after it, rasterized at size x content scale so that text stays crisp.
//
// Colour emoji: Debian's Noto Color Emoji has a single 109 px bitmap strike that ImGui 1.86's
// FreeType builder cannot size. A bitmap-only fallback face is therefore rasterized here with
// FreeType, scaled down to each style's size and placed into the atlas as coloured glyphs
// under their real code points. Scalable faces go through ImGui's builder (LoadColor on).
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "imgui.h"
#include "platform/fonts.hpp"

namespace nimbra::ui {

struct FontAtlasReport {
    std::vector<std::string> fallbacks;  // names appended to every style, in order
    int atlas_width = 0;
    int atlas_height = 0;
    std::size_t atlas_bytes = 0;         // RGBA32 texture bytes
    std::size_t color_glyphs = 0;        // bitmap emoji placed into the atlas (all styles)
};

// The code point ranges every style covers (zero-terminated ImGui range list).
[[nodiscard]] std::span<const ImWchar> text_glyph_ranges();

// Replaces the current context's fonts with the text styles and sized faces, in the order
// font_of / font_at_size expect, merges `fallbacks` into each in order, builds the atlas and
// drops the font data. `raster_scale` multiplies every pixel size; `global_scale` becomes
// io.FontGlobalScale (1 / framebuffer ratio where window coordinates are logical).
FontAtlasReport install_fonts(const BaseFontFiles& base, std::span<const FontData> fallbacks,
                              float raster_scale = 1.0f, float global_scale = 1.0f);

// The same with this machine's base faces and fallback rows.
FontAtlasReport install_fonts(float raster_scale = 1.0f, float global_scale = 1.0f);

}  // namespace nimbra::ui
