#include "ui/fonts.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>

#include <ft2build.h>
#include FT_FREETYPE_H

#include "imgui_freetype.h"
#include "ui/theme.hpp"

namespace nimbra::ui {

namespace {

// Latin with Polish letters, punctuation (… ·), arrows, technical signs, box and block
// elements (█ ●), miscellaneous symbols and dingbats (⚠ ⚙ ✓ ➤), Tifinagh, the replacement
// character and the emoji planes.
constexpr ImWchar kRanges[] = {
    0x0020, 0x024F,    // Basic Latin .. Latin Extended-B
    0x2000, 0x206F,    // General Punctuation
    0x20A0, 0x20CF,    // currency
    0x2100, 0x214F,    // letterlike
    0x2190, 0x23FF,    // arrows, mathematical operators, technical
    0x2460, 0x27BF,    // enclosed, box drawing, blocks, shapes, symbols, dingbats
    0x27F0, 0x27FF,    // supplemental arrows A
    0x2900, 0x297F,    // supplemental arrows B
    0x2B00, 0x2BFF,    // miscellaneous symbols and arrows
    0x2D30, 0x2D7F,    // Tifinagh
    0xFE0F, 0xFE0F,    // variation selector (emoji presentation)
    0xFFFD, 0xFFFD,
    0x1F000, 0x1FAFF,  // emoji and pictographs
    0,
};

// The narrower set of the fixed-size faces (headings, badges, avatar letters, icons): their
// texts are the views' own, so the mathematical and technical blocks are left out.
constexpr ImWchar kUiRanges[] = {
    0x0020, 0x024F, 0x2000, 0x206F, 0x2190, 0x21FF, 0x2580, 0x27BF, 0x2D30, 0x2D7F,
    0xFFFD, 0xFFFD, 0x1F300, 0x1F6FF, 0,
};

// The same without the emoji planes, for scalable fallbacks when a colour emoji face is
// present: symbol faces carry monochrome outlines of many emoji, and those must not win over
// the colour ones.
constexpr ImWchar kRangesNoEmoji[] = {
    0x0020, 0x024F, 0x2000, 0x206F, 0x20A0, 0x20CF, 0x2100, 0x214F, 0x2190, 0x23FF, 0x2460, 0x27BF,
    0x27F0, 0x27FF, 0x2900, 0x297F, 0x2B00, 0x2BFF, 0x2D30, 0x2D7F, 0xFE0F, 0xFE0F, 0xFFFD, 0xFFFD, 0,
};
constexpr ImWchar kUiRangesNoEmoji[] = {
    0x0020, 0x024F, 0x2000, 0x206F, 0x2190, 0x21FF, 0x2580, 0x27BF, 0x2D30, 0x2D7F, 0xFFFD, 0xFFFD, 0,
};
constexpr char32_t kEmojiPlane = 0x1F000;

// The emoji the views draw themselves; styles other than body and the message sizes carry only
// these as colour bitmaps, to keep the atlas and start-up small.
constexpr char32_t kUiEmoji[] = {0x1F4CE, 0x1F512, 0x1F4AC, 0x1F5BC, 0x1F4C4, 0x1F50D, 0x1F4E4, 0x1F4E5,
                                 0x1F6E1, 0x1F510, 0x1F511, 0x1F4F7, 0x1F465, 0x1F464, 0x1F514, 0x1F44B};

bool in_ranges(char32_t c) {
    for (const ImWchar* r = kRanges; r[0] != 0; r += 2) {
        if (c >= r[0] && c <= r[1]) return true;
    }
    return false;
}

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

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
    if (path.empty()) return {};
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// One style or sized face to build.
struct FaceSpec {
    float size = 0;
    bool bold = false;
    bool monospace = false;
    bool all_emoji = false;
    bool ui_ranges = false;
};

// A glyph the atlas gets as a custom rectangle, with its straight-alpha RGBA pixels.
struct ColorGlyph {
    ImFont* font = nullptr;
    char32_t codepoint = 0;
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels;
    int rect = -1;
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

}  // namespace

std::span<const ImWchar> text_glyph_ranges() { return std::span<const ImWchar>(kRanges, std::size(kRanges)); }

FontAtlasReport install_fonts(const BaseFontFiles& base, std::span<const FontData> fallbacks, float raster_scale,
                              float global_scale) {
    ImGuiIO& io = ImGui::GetIO();
    ImFontAtlas* atlas = io.Fonts;
    atlas->Clear();
    atlas->FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
    FontAtlasReport report;

    std::vector<std::uint8_t> regular = read_file(base.proportional);
    std::vector<std::uint8_t> bold = read_file(base.proportional_bold);
    std::vector<std::uint8_t> mono = read_file(base.monospace);
    if (bold.empty()) bold = regular;

    FtLibrary ft;
    // Faces the glyph coverage is checked against: the base faces and the scalable fallbacks
    // keep priority over the bitmap emoji, so a code point any of them has gets no bitmap.
    std::vector<std::unique_ptr<FtFace>> priority_faces;
    auto open_face = [&](const std::vector<std::uint8_t>& bytes) {
        return std::make_unique<FtFace>(ft.lib, bytes.data(), bytes.size());
    };
    std::unique_ptr<FtFace> regular_face = regular.empty() ? nullptr : open_face(regular);

    std::vector<const FontData*> scalable;
    const FontData* bitmap_fallback = nullptr;
    std::unique_ptr<FtFace> bitmap_face;
    for (const FontData& f : fallbacks) {
        auto face = open_face(f.bytes);
        if (face->face == nullptr) continue;
        report.fallbacks.push_back(f.name);
        if (FT_IS_SCALABLE(face->face)) {
            scalable.push_back(&f);
            priority_faces.push_back(std::move(face));
        } else if (bitmap_fallback == nullptr && FT_HAS_COLOR(face->face) && face->face->num_fixed_sizes > 0) {
            bitmap_fallback = &f;
            bitmap_face = std::move(face);
        }
    }
    std::unique_ptr<FtFace> mono_face = mono.empty() ? nullptr : open_face(mono);
    auto covered = [&](char32_t c, bool monospace) {
        const FtFace* own = monospace && mono_face ? mono_face.get() : regular_face.get();
        if (own && own->face && FT_Get_Char_Index(own->face, c) != 0) return true;
        if (c >= kEmojiPlane) return false;  // the emoji planes belong to the colour face
        for (const auto& f : priority_faces) {
            if (FT_Get_Char_Index(f->face, c) != 0) return true;
        }
        return false;
    };

    std::vector<FaceSpec> specs = {
        {kBodySize, false, false, true},   {kSmallSize, false, false, false}, {kStrongSize, true, false, false},
        {kHeadingSize, true, false, false, true}, {kButtonSize, false, false, false}, {kMonospaceSize, false, true, false},
    };
    for (float s : kSizedFaces) specs.push_back({s, false, false, s == 14.5f, s != 14.5f && s != 13.5f});

    ImFontConfig base_cfg;
    base_cfg.FontDataOwnedByAtlas = false;
    base_cfg.OversampleH = 1;
    base_cfg.OversampleV = 1;
    std::vector<ColorGlyph> color_glyphs;
    struct Built {
        ImFont* font;
        const FaceSpec* spec;
        float pixels;
    };
    std::vector<Built> built;
    for (const FaceSpec& spec : specs) {
        const float px = std::round(spec.size * raster_scale * 2.0f) / 2.0f;
        const std::vector<std::uint8_t>& file = spec.monospace && !mono.empty() ? mono : spec.bold ? bold : regular;
        const ImWchar* ranges = spec.ui_ranges ? kUiRanges : kRanges;
        ImFont* font = nullptr;
        ImFontConfig cfg = base_cfg;
        if (file.empty()) {
            cfg.SizePixels = px;
            font = atlas->AddFontDefault(&cfg);
        } else {
            font = atlas->AddFontFromMemoryTTF(const_cast<std::uint8_t*>(file.data()), static_cast<int>(file.size()), px,
                                               &cfg, ranges);
        }
        const ImWchar* fallback_ranges =
            !bitmap_face ? ranges : spec.ui_ranges ? kUiRangesNoEmoji : kRangesNoEmoji;
        for (const FontData* f : scalable) {
            ImFontConfig merge = base_cfg;
            merge.MergeMode = true;
            merge.FontBuilderFlags = ImGuiFreeTypeBuilderFlags_LoadColor;
            atlas->AddFontFromMemoryTTF(const_cast<std::uint8_t*>(f->bytes.data()), static_cast<int>(f->bytes.size()), px,
                                        &merge, fallback_ranges);
        }
        built.push_back({font, &spec, px});
    }

    // Bitmap emoji: each code point is decoded once from the strike and scaled to every size.
    if (bitmap_face) {
        FT_Face face = bitmap_face->face;
        FT_Select_Size(face, 0);
        std::vector<char32_t> all;
        FT_UInt gi = 0;
        for (FT_ULong c = FT_Get_First_Char(face, &gi); gi != 0; c = FT_Get_Next_Char(face, c, &gi)) {
            if (c >= 0x2190 && in_ranges(static_cast<char32_t>(c)) && c != 0xFE0F) all.push_back(static_cast<char32_t>(c));
        }
        const LineMetrics unit = line_metrics(regular_face ? regular_face->face : nullptr, 100.0f);
        for (char32_t c : all) {
            const bool ui_emoji = std::find(std::begin(kUiEmoji), std::end(kUiEmoji), c) != std::end(kUiEmoji);
            bool wanted = false;
            for (const auto& [font, spec, px] : built) wanted = wanted || ((spec->all_emoji || ui_emoji) && !covered(c, spec->monospace));
            if (!wanted) continue;
            if (FT_Load_Char(face, c, FT_LOAD_COLOR) != 0) continue;
            const FT_Bitmap& bm = face->glyph->bitmap;
            if (bm.pixel_mode != FT_PIXEL_MODE_BGRA || bm.width == 0 || bm.rows == 0) continue;
            for (const auto& [font, spec, px] : built) {
                if (!(spec->all_emoji || ui_emoji) || covered(c, spec->monospace)) continue;
                const int h = std::max(1, static_cast<int>(std::lround(px)));
                const int w = std::max(1, static_cast<int>(std::lround(h * static_cast<double>(bm.width) / bm.rows)));
                ColorGlyph g{font, c, w, h, scale_bgra(bm, w, h), -1};
                const float line = (unit.ascent - unit.descent) / 100.0f * px;
                const ImVec2 offset(0.5f, std::round((line - static_cast<float>(h)) * 0.5f));
                g.rect = atlas->AddCustomRectFontGlyph(font, static_cast<ImWchar>(c), w, h, static_cast<float>(w) + 1.0f, offset);
                color_glyphs.push_back(std::move(g));
            }
        }
    }

    atlas->Build();
    unsigned char* pixels = nullptr;
    int tw = 0, th = 0;
    atlas->GetTexDataAsRGBA32(&pixels, &tw, &th);
    for (const ColorGlyph& g : color_glyphs) {
        const ImFontAtlasCustomRect* r = atlas->GetCustomRectByIndex(g.rect);
        if (r == nullptr || !r->IsPacked()) continue;
        for (int y = 0; y < g.height; ++y) {
            auto* dst = reinterpret_cast<std::uint32_t*>(pixels) + static_cast<std::size_t>(r->Y + y) * tw + r->X;
            std::copy_n(g.pixels.begin() + static_cast<std::ptrdiff_t>(y) * g.width, g.width, dst);
        }
        if (const ImFontGlyph* glyph = g.font->FindGlyphNoFallback(static_cast<ImWchar>(g.codepoint))) {
            const_cast<ImFontGlyph*>(glyph)->Colored = 1;
        }
    }
    report.color_glyphs = color_glyphs.size();
    // The font bytes are only needed while building.
    atlas->ClearInputData();
    io.FontDefault = built.empty() ? nullptr : built.front().font;
    io.FontGlobalScale = global_scale;
    report.atlas_width = tw;
    report.atlas_height = th;
    report.atlas_bytes = static_cast<std::size_t>(tw) * static_cast<std::size_t>(th) * 4;
    return report;
}

FontAtlasReport install_fonts(float raster_scale, float global_scale) {
    const std::vector<FontRow> rows = fallback_font_rows();
    const std::vector<FontData> fonts = load_fallback_fonts(rows);
    return install_fonts(base_font_files(), fonts, raster_scale, global_scale);
}

}  // namespace nimbra::ui
