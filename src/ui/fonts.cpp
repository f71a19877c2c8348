#include "ui/fonts.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <set>

#include <ft2build.h>
#include FT_FREETYPE_H

#include "imgui_freetype.h"
#include "ui/context_object.hpp"
#include "ui/theme.hpp"

namespace nimbra::ui {

namespace {

// ---- what every face starts with --------------------------------------------------------------

// The text styles and the faces of user text start with what ImGui's own widgets may draw in
// them without asking (button labels, hints, tooltips): Latin-1, the Polish letters and the
// common punctuation. Glyphs there are the base face's or the fallbacks'.
constexpr ImWchar kTextRanges[] = {
    0x0020, 0x007E, 0x00A0, 0x00FF,                  // Basic Latin, Latin-1
    0x0104, 0x0107, 0x0118, 0x0119, 0x0141, 0x0144,  // Ą ą Ć ć, Ę ę, Ł ł Ń ń
    0x015A, 0x015B, 0x0179, 0x017C,                  // Ś ś, Ź ź Ż ż
    0x2013, 0x2014, 0x2018, 0x201E, 0x2022, 0x2022,  // dashes, quotes, bullet
    0x2D30, 0x2D7F,                                  // Tifinagh (a message's encrypted form)
    0xFFFD, 0xFFFD,
};
// The fixed-size faces of the views' own labels (logo, titles, badges, icons, avatar letters):
// ASCII and the Polish letters.
constexpr ImWchar kLabelRanges[] = {
    0x0020, 0x007E, 0x00D3, 0x00D3, 0x00F3, 0x00F3, 0x0104, 0x0107, 0x0118, 0x0119,
    0x0141, 0x0144, 0x015A, 0x015B, 0x0179, 0x017C, 0xFFFD, 0xFFFD,
};

// The symbols of the views' own texts, in every face from the start (ImGui widgets draw some).
constexpr char32_t kViewSymbols[] = {0x2014, 0x2026, 0x2190, 0x21BA, 0x2588, 0x25CB, 0x25CF,
                                     0x2699, 0x26A0, 0x2713, 0x27A4, 0x2B07, 0x00B7};

// The emoji of the views' own texts, from the start in the faces that draw them (small text,
// body text, the 22-point file icons and the 52-point placeholder icon). Each face with emoji
// carries a lookup table up to the emoji planes (about 1 MiB in ImGui 1.86), so the others get
// theirs only when they draw one.
constexpr char32_t kViewEmoji[] = {0x1F4AC, 0x1F4C4, 0x1F4CE, 0x1F50D, 0x1F512, 0x1F517, 0x1F5BC};
constexpr float kViewEmojiSizes[] = {22.0f, 52.0f};

// The views' symbols drawn in a colour of their own (💬 52 points, 🔍 body size, 📎 22 points):
// in the label faces of those sizes they come from the symbol face, whose outlines take the
// colour, when it has them (from the start); user text keeps the colour emoji.
constexpr char32_t kTintedSymbols[] = {0x1F4AC, 0x1F50D, 0x1F4CE};
constexpr float kTintedSymbolSizes[] = {kBodySize, 22.0f, 52.0f};

// From here on the colour face comes before the other fallbacks for what it has: symbol faces
// carry monochrome outlines of many emoji, and those must not win over the colour ones. What
// it lacks (playing cards, dominoes, mahjong tiles...) follows the fallback order.
constexpr char32_t kEmojiPlane = 0x1F000;
constexpr char32_t kLastCodepoint = 0x10FFFF;

// Joiners and selectors that shape emoji sequences; ImGui draws code points one by one, so a
// font without them gets an invisible glyph of no width instead of the fallback box.
constexpr char32_t kInvisible[] = {0x200B, 0x200C, 0x200D, 0x2060, 0xFE0E, 0xFE0F};

struct FtLibrary {
    FT_Library lib = nullptr;
    FtLibrary() {
        if (FT_Init_FreeType(&lib) != 0) lib = nullptr;
    }
    ~FtLibrary() {
        if (lib) FT_Done_FreeType(lib);
    }
    FtLibrary(const FtLibrary&) = delete;
    FtLibrary& operator=(const FtLibrary&) = delete;
};

struct FtFace {
    FT_Face face = nullptr;
    FtFace(FT_Library lib, const std::uint8_t* data, std::size_t size) {
        if (lib == nullptr || FT_New_Memory_Face(lib, data, static_cast<FT_Long>(size), 0, &face) != 0) face = nullptr;
    }
    ~FtFace() {
        if (face) FT_Done_Face(face);
    }
    FtFace(const FtFace&) = delete;
    FtFace& operator=(const FtFace&) = delete;
};

// Scales a premultiplied BGRA bitmap down with an area filter and returns straight-alpha RGBA
// (ImGui's renderers blend with straight alpha).
std::vector<std::uint32_t> scale_bgra(const FT_Bitmap& bm, int dw, int dh) {
    std::vector<std::uint32_t> out(static_cast<std::size_t>(dw) * static_cast<std::size_t>(dh));
    const double sx = static_cast<double>(bm.width) / dw;
    const double sy = static_cast<double>(bm.rows) / dh;
    for (int y = 0; y < dh; ++y) {
        const double y0 = y * sy, y1 = (y + 1) * sy;
        for (int x = 0; x < dw; ++x) {
            const double x0 = x * sx, x1 = (x + 1) * sx;
            double acc[4] = {0, 0, 0, 0};
            double area = 0;
            for (int yy = static_cast<int>(y0); yy < static_cast<int>(std::ceil(y1)) && yy < static_cast<int>(bm.rows); ++yy) {
                const double wy = std::min(y1, yy + 1.0) - std::max(y0, static_cast<double>(yy));
                const std::uint8_t* row = bm.buffer + static_cast<std::ptrdiff_t>(yy) * bm.pitch;
                for (int xx = static_cast<int>(x0); xx < static_cast<int>(std::ceil(x1)) && xx < static_cast<int>(bm.width); ++xx) {
                    const double w = wy * (std::min(x1, xx + 1.0) - std::max(x0, static_cast<double>(xx)));
                    const std::uint8_t* p = row + xx * 4;  // B G R A, premultiplied
                    acc[0] += p[2] * w;
                    acc[1] += p[1] * w;
                    acc[2] += p[0] * w;
                    acc[3] += p[3] * w;
                    area += w;
                }
            }
            if (area <= 0) continue;
            const double a = acc[3] / area;
            std::uint32_t r = 0, g = 0, b = 0;
            if (a > 0.5) {
                r = static_cast<std::uint32_t>(std::clamp(acc[0] / area * 255.0 / a, 0.0, 255.0) + 0.5);
                g = static_cast<std::uint32_t>(std::clamp(acc[1] / area * 255.0 / a, 0.0, 255.0) + 0.5);
                b = static_cast<std::uint32_t>(std::clamp(acc[2] / area * 255.0 / a, 0.0, 255.0) + 0.5);
            }
            const auto alpha = static_cast<std::uint32_t>(std::clamp(a, 0.0, 255.0) + 0.5);
            out[static_cast<std::size_t>(y) * dw + x] = IM_COL32(r, g, b, alpha);
        }
    }
    return out;
}

// Line metrics of the base face at `pixels`, as ImGui's FreeType builder computes them.
struct LineMetrics {
    float ascent = 0;
    float descent = 0;  // negative
};

LineMetrics line_metrics(FT_Face face, float pixels) {
    if (face == nullptr || !FT_IS_SCALABLE(face)) return {pixels * 0.8f, -pixels * 0.2f};
    FT_Size_RequestRec req{};
    req.type = FT_SIZE_REQUEST_TYPE_REAL_DIM;
    req.height = static_cast<FT_Long>(pixels * 64);
    FT_Request_Size(face, &req);
    return {std::ceil(face->size->metrics.ascender / 64.0f), std::floor(face->size->metrics.descender / 64.0f)};
}

// The tinted symbols' common box in the symbol face's units, and the face's line height there
// (ImGui's FreeType builder sizes a face by that line height, not by its em).
struct SymbolBox {
    float top = 0;     // above the baseline
    float bottom = 0;  // below it when negative
    float extent = 0;  // the larger of the widest and the tallest symbol
    float line = 0;    // ascender - descender
};

std::optional<SymbolBox> symbol_box(FT_Face face) {
    SymbolBox box{-1e9f, 1e9f, 0, static_cast<float>(face->ascender - face->descender)};
    for (char32_t c : kTintedSymbols) {
        if (FT_Get_Char_Index(face, c) == 0 || FT_Load_Char(face, c, FT_LOAD_NO_SCALE) != 0) continue;
        const FT_Glyph_Metrics& m = face->glyph->metrics;
        box.top = std::max(box.top, static_cast<float>(m.horiBearingY));
        box.bottom = std::min(box.bottom, static_cast<float>(m.horiBearingY - m.height));
        box.extent = std::max({box.extent, static_cast<float>(m.width), static_cast<float>(m.height)});
    }
    if (box.extent <= 0 || box.line <= 0) return std::nullopt;
    return box;
}

// Where the symbol face is merged into a face of `pixels` whose base face has `ascent`: sized
// so that the symbols fill the em square a colour emoji fills, and moved so that they sit in
// the middle of the line (text_centred then centres them on the point it is given).
struct SymbolFit {
    float pixels = 0;
    float offset_y = 0;
};

SymbolFit fit_symbols(const SymbolBox& box, float pixels, float ascent) {
    const float scale = pixels / box.extent;  // pixels per font unit
    const float middle = (box.top + box.bottom) * 0.5f * scale;
    return {box.line * scale, std::round(pixels * 0.5f - std::round(ascent) + middle)};
}

// A range list as ImGui reads it: inclusive pairs, zero-terminated.
class Ranges {
public:
    explicit Ranges(std::span<const ImWchar> pairs) : list_(pairs.begin(), pairs.end()) { list_.push_back(0); }
    void add(char32_t c) {
        list_.back() = static_cast<ImWchar>(c);
        list_.push_back(static_cast<ImWchar>(c));
        list_.push_back(0);
    }
    [[nodiscard]] const ImWchar* data() const { return list_.data(); }

private:
    std::vector<ImWchar> list_;
};

// One ImFont of the atlas: a base face with the scalable fallbacks merged in after it.
struct Face {
    ImFont* font = nullptr;
    float pixels = 0;
    bool monospace = false;
    int first_config = 0;  // its entries in atlas->ConfigData: the base face, then the merges
    int config_count = 0;
    int tinted_config = -1;  // the merged symbol face of a face with tinted symbols, if any
    Ranges own;            // the base face's code points
    Ranges fallback;       // the merged faces' (no emoji the colour face has)
    Ranges tinted;         // the symbol face's (kTintedSymbols only)
    std::set<char32_t> asked;    // code points asked for since the start (found or not)
    std::vector<char32_t> waiting;  // asked for in this frame, built between frames
};

// A colour emoji the atlas holds as a custom rectangle, with its straight-alpha RGBA pixels
// (kept: every rebuild packs the atlas anew and the pixels are copied in again).
struct ColorGlyph {
    std::size_t face = 0;
    char32_t codepoint = 0;
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels;
    int rect = -1;
};

// The atlas and everything a rebuild needs: the font bytes (the atlas refers to them), the
// FreeType faces the coverage is checked against, and the colour glyphs made so far.
struct FontAtlasState {
    FontBytes regular, bold, mono, symbols;
    std::vector<FontData> fallbacks;
    FtLibrary ft;
    std::unique_ptr<FtFace> regular_face, mono_face, bitmap_face, symbol_face;
    SymbolBox symbol_box;
    std::vector<std::unique_ptr<FtFace>> priority_faces;  // the scalable fallbacks
    LineMetrics unit;
    std::vector<Face> faces;
    std::vector<ColorGlyph> color_glyphs;
    std::size_t waiting = 0;

    [[nodiscard]] bool own_face_has(char32_t c, bool monospace) const {
        const FtFace* own = monospace && mono_face ? mono_face.get() : regular_face.get();
        return own && own->face && FT_Get_Char_Index(own->face, c) != 0;
    }
    [[nodiscard]] bool fallback_has(char32_t c) const {
        if (c >= kEmojiPlane && color_face_has(c)) return false;
        return std::any_of(priority_faces.begin(), priority_faces.end(),
                           [&](const auto& f) { return FT_Get_Char_Index(f->face, c) != 0; });
    }
    [[nodiscard]] bool color_face_has(char32_t c) const {
        return bitmap_face && FT_Get_Char_Index(bitmap_face->face, c) != 0;
    }
    [[nodiscard]] bool tinted_face_has(const Face& face, char32_t c) const {
        return face.tinted_config >= 0 &&
               std::find(std::begin(kTintedSymbols), std::end(kTintedSymbols), c) != std::end(kTintedSymbols) &&
               FT_Get_Char_Index(symbol_face->face, c) != 0;
    }
};

struct FontAtlasHolder {
    std::unique_ptr<FontAtlasState> state;
};

FontAtlasState* current_state() {
    FontAtlasHolder* holder = find_context_object<FontAtlasHolder>();
    return holder ? holder->state.get() : nullptr;
}

// Places code point `c` where face `i` gets it: its own face, a scalable fallback, or a colour
// bitmap scaled to the face's size; nowhere when no face has it (it stays the fallback glyph).
void place(FontAtlasState& state, std::size_t i, char32_t c) {
    Face& face = state.faces[i];
    if (state.tinted_face_has(face, c)) return face.tinted.add(c);
    if (state.own_face_has(c, face.monospace)) return face.own.add(c);
    if (state.fallback_has(c)) return face.fallback.add(c);
    if (!state.color_face_has(c)) return;
    FT_Face emoji = state.bitmap_face->face;
    if (FT_Load_Char(emoji, c, FT_LOAD_COLOR) != 0) return;
    const FT_Bitmap& bm = emoji->glyph->bitmap;
    if (bm.pixel_mode != FT_PIXEL_MODE_BGRA || bm.width == 0 || bm.rows == 0) return;
    const int h = std::max(1, static_cast<int>(std::lround(face.pixels)));
    const int w = std::max(1, static_cast<int>(std::lround(h * static_cast<double>(bm.width) / bm.rows)));
    ColorGlyph g{i, c, w, h, scale_bgra(bm, w, h), -1};
    const float line = (state.unit.ascent - state.unit.descent) / 100.0f * face.pixels;
    const ImVec2 offset(0.5f, std::round((line - static_cast<float>(h)) * 0.5f));
    g.rect = ImGui::GetIO().Fonts->AddCustomRectFontGlyph(face.font, static_cast<ImWchar>(c), w, h,
                                                          static_cast<float>(w) + 1.0f, offset);
    state.color_glyphs.push_back(std::move(g));
}

// Builds the atlas from the faces' ranges and colour glyphs; the ImFont objects stay the same.
FontAtlasReport build(FontAtlasState& state) {
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    for (Face& face : state.faces) {
        atlas->ConfigData[face.first_config].GlyphRanges = face.own.data();
        for (int k = 1; k < face.config_count; ++k) atlas->ConfigData[face.first_config + k].GlyphRanges = face.fallback.data();
        if (face.tinted_config >= 0) atlas->ConfigData[face.tinted_config].GlyphRanges = face.tinted.data();
    }
    atlas->Build();
    unsigned char* pixels = nullptr;
    int tw = 0, th = 0;
    atlas->GetTexDataAsRGBA32(&pixels, &tw, &th);
    for (const ColorGlyph& g : state.color_glyphs) {
        const ImFontAtlasCustomRect* r = atlas->GetCustomRectByIndex(g.rect);
        if (r == nullptr || !r->IsPacked()) continue;
        for (int y = 0; y < g.height; ++y) {
            auto* dst = reinterpret_cast<std::uint32_t*>(pixels) + static_cast<std::size_t>(r->Y + y) * tw + r->X;
            std::copy_n(g.pixels.begin() + static_cast<std::ptrdiff_t>(y) * g.width, g.width, dst);
        }
        ImFont* font = state.faces[g.face].font;
        if (const ImFontGlyph* glyph = font->FindGlyphNoFallback(static_cast<ImWchar>(g.codepoint))) {
            const_cast<ImFontGlyph*>(glyph)->Colored = 1;
        }
    }
    const ImVec2 white = atlas->TexUvWhitePixel;
    for (Face& face : state.faces) {
        bool added = false;
        for (char32_t c : kInvisible) {
            if (face.font->FindGlyphNoFallback(static_cast<ImWchar>(c)) != nullptr) continue;
            face.font->AddGlyph(nullptr, static_cast<ImWchar>(c), 0, 0, 0, 0, white.x, white.y, white.x, white.y, 0);
            added = true;
        }
        if (added) face.font->BuildLookupTable();
    }
    FontAtlasReport report;
    for (const FontData& f : state.fallbacks) report.fallbacks.push_back(f.name);
    report.atlas_width = tw;
    report.atlas_height = th;
    report.atlas_bytes = static_cast<std::size_t>(tw) * static_cast<std::size_t>(th) * 4;
    report.color_glyphs = state.color_glyphs.size();
    for (const Face& face : state.faces) report.glyphs += static_cast<std::size_t>(face.font->Glyphs.Size);
    return report;
}

// Adds a face over font bytes that FontAtlasState keeps mapped. ImGui 1.86 copies the bytes of a
// face the atlas does not own, once per face and size (some 20 MiB for the window's faces);
// handed over as owned they are not copied, and taken back at once so that the atlas never
// frees memory it did not allocate.
ImFont* add_mapped_face(ImFontAtlas* atlas, std::span<const std::uint8_t> bytes, float pixels, ImFontConfig cfg,
                        const ImWchar* ranges) {
    cfg.FontDataOwnedByAtlas = true;
    ImFont* font = atlas->AddFontFromMemoryTTF(const_cast<std::uint8_t*>(bytes.data()), static_cast<int>(bytes.size()),
                                               pixels, &cfg, ranges);
    atlas->ConfigData.back().FontDataOwnedByAtlas = false;
    return font;
}

std::optional<std::size_t> face_index(const FontAtlasState& state, const ImFont* font) {
    for (std::size_t i = 0; i < state.faces.size(); ++i) {
        if (state.faces[i].font == font) return i;
    }
    return std::nullopt;
}

}  // namespace

FontAtlasReport install_fonts(const BaseFontFiles& base, std::span<const FontData> fallbacks, float raster_scale,
                              float global_scale) {
    ImGuiIO& io = ImGui::GetIO();
    ImFontAtlas* atlas = io.Fonts;
    atlas->Clear();
    atlas->FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
    // Light hinting, the desktop's usual "slight": snapped to the pixel grid vertically only. The
    // faces' own TrueType programs (full hinting) cost about half of the atlas's build time.
    atlas->FontBuilderFlags = ImGuiFreeTypeBuilderFlags_LightHinting;
    std::unique_ptr<FontAtlasState>& held = context_object<FontAtlasHolder>().state;
    held = std::make_unique<FontAtlasState>();
    FontAtlasState& state = *held;

    state.regular = map_font_file(base.proportional);
    state.bold = map_font_file(base.proportional_bold);
    state.mono = map_font_file(base.monospace);
    if (state.bold.empty()) state.bold = state.regular;
    const auto open_face = [&](const FontBytes& f) {
        return std::make_unique<FtFace>(state.ft.lib, f.bytes.data(), f.bytes.size());
    };
    if (!state.regular.empty()) state.regular_face = open_face(state.regular);
    if (!state.mono.empty()) state.mono_face = open_face(state.mono);
    // Only outlines without colour can take the views' colours; anything else is left out.
    state.symbols = map_font_file(base.tinted_symbols);
    if (!state.symbols.empty()) {
        state.symbol_face = open_face(state.symbols);
        const FT_Face f = state.symbol_face->face;
        const std::optional<SymbolBox> box =
            f != nullptr && FT_IS_SCALABLE(f) && !FT_HAS_COLOR(f) ? symbol_box(f) : std::nullopt;
        if (box) {
            state.symbol_box = *box;
        } else {
            state.symbol_face.reset();
        }
    }
    std::vector<std::size_t> scalable_rows;
    for (const FontData& f : fallbacks) {
        auto face = open_face(f.bytes);
        if (face->face == nullptr) continue;
        state.fallbacks.push_back(f);
        if (FT_IS_SCALABLE(face->face)) {
            scalable_rows.push_back(state.fallbacks.size() - 1);
            state.priority_faces.push_back(std::move(face));
        } else if (!state.bitmap_face && FT_HAS_COLOR(face->face) && face->face->num_fixed_sizes > 0) {
            FT_Select_Size(face->face, 0);
            state.bitmap_face = std::move(face);
        }
    }
    state.unit = line_metrics(state.regular_face ? state.regular_face->face : nullptr, 100.0f);

    struct Spec {
        float size;
        bool bold;
        bool monospace;
        std::span<const ImWchar> ranges;
        bool view_emoji;
        bool tinted_symbols = false;
    };
    std::vector<Spec> specs = {
        {kBodySize, false, false, kTextRanges, true},     {kSmallSize, false, false, kTextRanges, true},
        {kStrongSize, true, false, kTextRanges, false},   {kHeadingSize, true, false, kTextRanges, false},
        {kButtonSize, false, false, kTextRanges, false},  {kMonospaceSize, false, true, kTextRanges, false},
    };
    // Message bodies, names and file names are user text; the other sizes carry the views' labels.
    for (float s : kSizedFaces) {
        const bool user_text = s == 14.5f || s == 15.5f || s == 13.5f;
        const bool emoji = std::find(std::begin(kViewEmojiSizes), std::end(kViewEmojiSizes), s) != std::end(kViewEmojiSizes);
        const bool tinted = !user_text && std::find(std::begin(kTintedSymbolSizes), std::end(kTintedSymbolSizes), s) !=
                                              std::end(kTintedSymbolSizes);
        const std::span<const ImWchar> ranges = user_text ? std::span<const ImWchar>(kTextRanges) : kLabelRanges;
        specs.push_back({s, false, false, ranges, emoji, tinted});
    }

    ImFontConfig base_cfg;
    base_cfg.OversampleH = 1;
    base_cfg.OversampleV = 1;
    state.faces.reserve(specs.size());
    for (const Spec& spec : specs) {
        const float px = std::round(spec.size * raster_scale * 2.0f) / 2.0f;
        const FontBytes& file = spec.monospace && !state.mono.empty() ? state.mono : spec.bold ? state.bold : state.regular;
        Face face{nullptr, px, spec.monospace, atlas->ConfigData.Size, 0, -1, Ranges(spec.ranges), Ranges(spec.ranges),
                  Ranges({}), {}, {}};
        ImFontConfig cfg = base_cfg;
        if (file.empty()) {
            cfg.SizePixels = px;
            face.font = atlas->AddFontDefault(&cfg);
        } else {
            face.font = add_mapped_face(atlas, file.bytes, px, cfg, face.own.data());
        }
        for (std::size_t row : scalable_rows) {
            const std::span<const std::uint8_t> bytes = state.fallbacks[row].bytes.bytes;
            ImFontConfig merge = base_cfg;
            merge.MergeMode = true;
            merge.FontBuilderFlags = ImGuiFreeTypeBuilderFlags_LoadColor;
            add_mapped_face(atlas, bytes, px, merge, face.fallback.data());
        }
        face.config_count = atlas->ConfigData.Size - face.first_config;
        if (spec.tinted_symbols && state.symbol_face) {
            const FtFace* base_face = state.regular_face.get();
            const float ascent = line_metrics(base_face ? base_face->face : nullptr, px).ascent;
            const SymbolFit fit = fit_symbols(state.symbol_box, px, ascent);
            ImFontConfig merge = base_cfg;
            merge.MergeMode = true;
            merge.GlyphOffset.y = fit.offset_y;
            face.tinted_config = atlas->ConfigData.Size;
            add_mapped_face(atlas, state.symbols.bytes, fit.pixels, merge, face.tinted.data());
        }
        state.faces.push_back(std::move(face));
    }
    for (std::size_t i = 0; i < state.faces.size(); ++i) {
        for (char32_t c : kViewSymbols) place(state, i, c);
        if (specs[i].tinted_symbols && !specs[i].view_emoji) {
            for (char32_t c : kTintedSymbols) place(state, i, c);
        }
        if (!specs[i].view_emoji) continue;
        for (char32_t c : kViewEmoji) place(state, i, c);
    }
    FontAtlasReport report = build(state);
    io.FontDefault = state.faces.empty() ? nullptr : state.faces.front().font;
    io.FontGlobalScale = global_scale;
    return report;
}

FontAtlasReport install_fonts(float raster_scale, float global_scale) {
    const std::vector<FontRow> rows = fallback_font_rows();
    const std::vector<FontData> fonts = load_fallback_fonts(rows);
    return install_fonts(base_font_files(), fonts, raster_scale, global_scale);
}

void want_glyphs(ImFont* font, std::string_view utf8) {
    const char* p = utf8.data();
    const char* const end = p + utf8.size();
    while (p < end && static_cast<unsigned char>(*p) < 0x80) ++p;  // ASCII: always in the atlas
    if (p == end) return;
    FontAtlasState* state = current_state();
    if (state == nullptr) return;
    std::optional<std::size_t> index;
    while (p < end) {
        unsigned int c = 0;
        p += ImTextCharFromUtf8(&c, p, end);
        if (c < 0x80 || c > kLastCodepoint || font->FindGlyphNoFallback(static_cast<ImWchar>(c)) != nullptr) continue;
        if (!index) index = face_index(*state, font);
        if (!index) return;
        Face& face = state->faces[*index];
        if (face.asked.insert(static_cast<char32_t>(c)).second) {
            face.waiting.push_back(static_cast<char32_t>(c));
            ++state->waiting;
        }
    }
}

std::optional<FontAtlasReport> add_wanted_glyphs() {
    FontAtlasState* state = current_state();
    if (state == nullptr || state->waiting == 0) return std::nullopt;
    for (std::size_t i = 0; i < state->faces.size(); ++i) {
        for (char32_t c : state->faces[i].waiting) place(*state, i, c);
        state->faces[i].waiting.clear();
    }
    state->waiting = 0;
    return build(*state);
}

}  // namespace nimbra::ui
