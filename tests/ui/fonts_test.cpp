// The window's fonts: every text the views draw (Polish, Tifinagh, the UI symbols, emoji) finds
// a glyph in every style, emoji come in colour at the size they are drawn, glyphs not in the
// start set come on demand, and the fallback rows keep their order with a missing one skipped.
#include <algorithm>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "imgui.h"
#include "platform/fonts.hpp"
#include "ui/fonts.hpp"
#include "ui/support/ui_harness.hpp"
#include "ui/theme.hpp"
#include "ui/view_layout.hpp"

namespace nimbra::ui::test {
namespace {

// Drawn by ImGui's own widgets too, so in every face from the first frame.
constexpr const char* kStartSamples[] = {
    "Zażółć gęślą jaźń ZAŻÓŁĆ GĘŚLĄ JAŹŃ",
    "ⵜⴰⵎⴰⵣⵉⵖⵜ ⴰⴱⴳⴷⵯ",
    "← ➤ ✓✓ ⚙ █ ↺ … · ⚠ ●",
};
// The views' emoji, and emoji a person types or pastes (with the selector and a joiner).
constexpr const char* kViewEmoji = "📎 🔒 💬 🖼 📄 🔍";
constexpr const char* kTypedEmoji = "😀 🎉 🕊️ 👍🏽 👨‍👩‍👧 🦊";

std::vector<char32_t> codepoints(std::string_view utf8) {
    std::vector<char32_t> out;
    const char* p = utf8.data();
    const char* end = p + utf8.size();
    while (p < end) {
        unsigned int c = 0;
        p += ImTextCharFromUtf8(&c, p, end);
        if (c != ' ' && c != 0xFE0F && c != 0x200D) out.push_back(static_cast<char32_t>(c));
    }
    return out;
}

std::vector<ImFont*> every_face() {
    std::vector<ImFont*> fonts;
    for (int s = 0; s < kTextStyleCount; ++s) fonts.push_back(font_of(static_cast<TextStyle>(s)));
    for (float size : kSizedFaces) fonts.push_back(font_at_size(size));
    return fonts;
}

TEST(Fonts, LatinTifinaghAndSymbolsAreInEveryStyleFromTheFirstFrame) {
    UiHarness ui;
    ui.set_view([&] {
        for (int s = 0; s < kTextStyleCount; ++s) {
            ScopedFont f(static_cast<TextStyle>(s));
            for (const char* text : kStartSamples) ImGui::TextUnformatted(text);
        }
    });
    ui.frame();
    const std::vector<DrawnGlyph> glyphs = ui.drawn_glyphs();
    ASSERT_FALSE(glyphs.empty());
    for (const DrawnGlyph& g : glyphs) {
        EXPECT_FALSE(g.fallback) << "U+" << std::hex << static_cast<unsigned>(g.codepoint) << " drawn as fallback";
    }
    for (const char* text : kStartSamples) EXPECT_TRUE(ui.drawn_text_contains(text)) << text;
}

// Every emoji a label shows draws in colour, at the size of the face that drew it, from the
// frame after it first appears; the atlas did not hold the typed ones before.
TEST(Fonts, EmojiShownInAnyFaceComeInColourAtItsSize) {
    UiHarness ui;
    const std::vector<ImFont*> fonts = every_face();
    for (char32_t c : codepoints(kTypedEmoji)) {
        EXPECT_EQ(font_of(TextStyle::Body)->FindGlyphNoFallback(static_cast<ImWchar>(c)), nullptr)
            << "U+" << std::hex << static_cast<unsigned>(c) << " in the atlas before it was shown";
    }
    ui.set_view([&] {
        for (ImFont* font : fonts) {
            colored_text(font, kText, kViewEmoji);
            colored_text(font, kText, kTypedEmoji);
        }
    });
    ui.frames(2);
    for (const DrawnGlyph& g : ui.drawn_glyphs()) {
        EXPECT_FALSE(g.fallback) << "U+" << std::hex << static_cast<unsigned>(g.codepoint) << " drawn as fallback";
    }
    // The views' own coloured symbols, in the label faces of the sizes they are drawn at, are
    // outlines that take the views' colours (the frame's tests check those colours).
    const auto tinted = [](const ImFont* font, char32_t c) {
        const bool symbol = c == 0x1F4AC || c == 0x1F50D || c == 0x1F4CE;
        return symbol &&
               (font == font_at_size(kBodySize) || font == font_at_size(22.0f) || font == font_at_size(52.0f));
    };
    for (ImFont* font : fonts) {
        for (const char* text : {kViewEmoji, kTypedEmoji}) {
            for (char32_t c : codepoints(text)) {
                const ImFontGlyph* g = font->FindGlyphNoFallback(static_cast<ImWchar>(c));
                ASSERT_NE(g, nullptr) << "U+" << std::hex << static_cast<unsigned>(c) << " at " << font->FontSize;
                if (tinted(font, c)) continue;
                EXPECT_TRUE(g->Colored) << "U+" << std::hex << static_cast<unsigned>(c) << " at " << font->FontSize;
                // Rasterized for this size, not the 109 px strike of the emoji face stretched.
                EXPECT_NEAR(g->Y1 - g->Y0, std::round(font->FontSize), 1.0f);
            }
        }
    }
    // Read back without the selector and the joiner, which draw nothing.
    EXPECT_TRUE(ui.drawn_text_contains("😀🎉🕊👍🏽👨👩👧🦊"));
    // The selector and the joiner take no room and draw nothing.
    const ImFontGlyph* joiner = font_of(TextStyle::Body)->FindGlyphNoFallback(0x200D);
    ASSERT_NE(joiner, nullptr);
    EXPECT_EQ(joiner->AdvanceX, 0.0f);
    EXPECT_FALSE(joiner->Visible);
}

// Characters that only a fallback face has, beyond the colour face's planes too (playing cards,
// dominoes, mahjong tiles), draw from it in every face: the colour face comes first only for
// what it has.
TEST(Fonts, SymbolsTheColourFaceLacksDrawFromTheFallbackFaces) {
    UiHarness ui;
    const std::vector<ImFont*> fonts = every_face();
    constexpr const char* kSymbols = "🂡 🀱 🂮 🁣 ✈ ∑";
    ui.set_view([&] {
        for (ImFont* font : fonts) colored_text(font, kText, kSymbols);
    });
    ui.frame();
    std::size_t drawn = 0;
    for (const DrawnGlyph& g : ui.drawn_glyphs()) {
        ++drawn;
        EXPECT_FALSE(g.fallback) << "U+" << std::hex << static_cast<unsigned>(g.codepoint) << " at " << std::dec
                                 << g.font->FontSize << " drawn as fallback";
    }
    EXPECT_EQ(drawn, fonts.size() * codepoints(kSymbols).size());
    for (ImFont* font : fonts) {
        for (char32_t c : codepoints(kSymbols)) {
            const ImFontGlyph* g = font->FindGlyphNoFallback(static_cast<ImWchar>(c));
            ASSERT_NE(g, nullptr) << "U+" << std::hex << static_cast<unsigned>(c) << " at " << font->FontSize;
            EXPECT_FALSE(g->Colored) << "U+" << std::hex << static_cast<unsigned>(c);
        }
    }
}

// Without a monochrome symbol face (none found, or a face with colour glyphs offered in its
// place) the views' coloured symbols stay colour emoji; with one they are outlines.
TEST(Fonts, TintedSymbolsComeOnlyFromAMonochromeSymbolFace) {
    const std::vector<FontData> fallbacks = load_fallback_fonts(fallback_font_rows());
    const BaseFontFiles found = base_font_files();
    ASSERT_FALSE(found.tinted_symbols.empty()) << "no monochrome symbol face on this machine";
    std::filesystem::path colour_face;
    for (const FontData& f : fallbacks)
        if (f.name == "seguiemj") colour_face = f.file;
    ASSERT_FALSE(colour_face.empty());
    struct Case {
        const char* what;
        std::filesystem::path symbols;
        bool outlines;
    };
    const Case cases[] = {
        {"found", found.tinted_symbols, true},
        {"none", {}, false},
        {"a colour face", colour_face, false},
    };
    for (const Case& c : cases) {
        ImGuiContext* ctx = ImGui::CreateContext();
        BaseFontFiles base = found;
        base.tinted_symbols = c.symbols;
        install_fonts(base, fallbacks);
        for (const float size : {kBodySize, 22.0f, 52.0f}) {
            for (const char32_t symbol : {0x1F4AC, 0x1F50D, 0x1F4CE}) {
                const ImFontGlyph* g = font_at_size(size)->FindGlyphNoFallback(static_cast<ImWchar>(symbol));
                ASSERT_NE(g, nullptr) << c.what << " at " << size;
                EXPECT_EQ(!g->Colored, c.outlines) << c.what << " at " << size;
                // Either way it fills about the em square of its size.
                EXPECT_NEAR(g->Y1 - g->Y0, std::round(size), 0.2f * size) << c.what << " at " << size;
            }
        }
        ImGui::DestroyContext(ctx);
    }
}

// A code point no face has is asked for once: it stays the fallback glyph and does not make
// the atlas build again in every frame. The atlas's CPU copy may be freed after an upload.
TEST(Fonts, MissingCodePointBuildsOnceAndFreedPixelsComeBack) {
    UiHarness ui;
    ui.set_view([&] { colored_text(font_of(TextStyle::Body), kText, "\U000F0001 😀"); });
    ImGui::GetIO().Fonts->ClearTexData();
    // The frame's first pass asked for both: one rebuild, then the frame drawn again.
    ui.frame();
    EXPECT_EQ(ui.passes().atlas_rebuilds, 1);
    EXPECT_EQ(ui.passes().passes, 2);
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    EXPECT_NE(pixels, nullptr);
    ui.frames(2);
    EXPECT_EQ(ui.passes().atlas_rebuilds, 0);
    EXPECT_EQ(ui.passes().passes, 1);
    EXPECT_FALSE(add_wanted_glyphs().has_value());
    EXPECT_EQ(font_of(TextStyle::Body)->FindGlyphNoFallback(0xF0001), nullptr);
    EXPECT_NE(font_of(TextStyle::Body)->FindGlyphNoFallback(0x1F600), nullptr);
}

TEST(Fonts, SizedFacesAreRasterizedAtTheirSize) {
    UiHarness ui;
    for (float size : kSizedFaces) EXPECT_FLOAT_EQ(font_at_size(size)->FontSize, std::round(size * 2) / 2) << size;
    EXPECT_FLOAT_EQ(font_of(TextStyle::Body)->FontSize, kBodySize);
    EXPECT_FLOAT_EQ(font_of(TextStyle::Small)->FontSize, kSmallSize);
    EXPECT_EQ(ImGui::GetIO().FontDefault, font_of(TextStyle::Body));
}

// The table order survives a missing row, and the rows found are appended to every style.
TEST(Fonts, MissingRowIsSkippedAndTheOthersKeepTheirOrder) {
    std::vector<FontRow> rows = fallback_font_rows();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].name, "ebrima");
    EXPECT_EQ(rows[1].name, "seguisym");
    EXPECT_EQ(rows[2].name, "seguiemj");
    for (const FontRow& r : rows) EXPECT_FALSE(r.file.empty()) << r.name << " has no face on this machine";

    struct Case {
        const char* missing;
        std::vector<std::string> kept;
    };
    const Case cases[] = {
        {"seguiemj", {"ebrima", "seguisym"}},
        {"ebrima", {"seguisym", "seguiemj"}},
        {"seguisym", {"ebrima", "seguiemj"}},
    };
    for (const Case& c : cases) {
        std::vector<FontRow> with_gap = rows;
        for (FontRow& r : with_gap) {
            if (r.name == c.missing) r.file = "/nonexistent/nimbra/font.ttf";
        }
        const std::vector<FontData> loaded = load_fallback_fonts(with_gap);
        std::vector<std::string> names;
        for (const FontData& f : loaded) names.push_back(f.name);
        EXPECT_EQ(names, c.kept) << "missing " << c.missing;

        ImGuiContext* ctx = ImGui::CreateContext();
        const FontAtlasReport report = install_fonts(base_font_files(), loaded);
        EXPECT_EQ(report.fallbacks, c.kept) << "missing " << c.missing;
        if (std::string(c.missing) == "seguiemj") {
            EXPECT_EQ(report.color_glyphs, 0u);
        } else {
            EXPECT_GT(report.color_glyphs, 0u);
        }
        ImGui::DestroyContext(ctx);
    }
}

}  // namespace
}  // namespace nimbra::ui::test
