// The window's font atlas: the text styles of theme.hpp, each a base face with the fallback
// rows merged in after it, rasterized at size x content scale so that text stays crisp.
//
// Glyphs on demand: every face starts with Latin, the punctuation and the symbols and emoji of
// the views' own texts (the text styles also Tifinagh). Any other code point a label draws is
// asked for with want_glyphs during the frame, and add_wanted_glyphs rasterizes it between
// frames at the size of the face that drew it, from the first face of the stack that has it.
// The atlas thus holds what the window shows instead of every emoji at every size.
//
// Colour emoji: Debian's Noto Color Emoji has a single 109 px bitmap strike that ImGui 1.86's
// FreeType builder cannot size. A bitmap-only fallback face is therefore rasterized here with
// FreeType, scaled down to each style's size and placed into the atlas as coloured glyphs
// under their real code points. Scalable faces go through ImGui's builder (LoadColor on). The
// colour face comes first for the emoji it has; whatever it lacks follows the fallback order.
//
// Tinted symbols: the views' own symbols that the design colours (💬 🔍 📎) are drawn, in the
// label faces of their sizes, from a monochrome symbol face (BaseFontFiles::tinted_symbols),
// whose outlines take the colour of the text; without that face they stay colour emoji.
// Emoji in user text always keep their colour glyphs.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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
    std::size_t glyphs = 0;              // glyphs of all fonts, colour ones included
};

// Replaces the current context's fonts with the text styles and sized faces, in the order
// font_of / font_at_size expect, merges `fallbacks` into each in order and builds the atlas; the
// font data stays mapped for later glyphs. `raster_scale` multiplies every pixel size;
// `global_scale` becomes io.FontGlobalScale (1 / framebuffer ratio where window coordinates are logical).
FontAtlasReport install_fonts(const BaseFontFiles& base, std::span<const FontData> fallbacks,
                              float raster_scale = 1.0f, float global_scale = 1.0f);

// The same with this machine's base faces and fallback rows.
FontAtlasReport install_fonts(float raster_scale = 1.0f, float global_scale = 1.0f);

// Asks for the glyphs of `utf8` that `font` (a font of install_fonts) lacks; cheap for text it
// covers. Code points no face has are asked for once and then stay the fallback glyph.
void want_glyphs(ImFont* font, std::string_view utf8);

// Between frames (the atlas unlocked): builds the atlas again with the glyphs asked for since
// the last build. The ImFont objects stay the same. Returns the new atlas's report when it was
// rebuilt; the caller then uploads its texture again (and may free the CPU copy).
std::optional<FontAtlasReport> add_wanted_glyphs();

}  // namespace nimbra::ui
