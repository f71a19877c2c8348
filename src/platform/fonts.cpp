/*
 * Finds the font files for the window's base faces and fallback rows, and loads their bytes. On
 * Windows the paths are fixed files under the system font folder, and find_font_file finds
 * nothing. Elsewhere each role asks fontconfig for a family, then checks the sorted candidates for
 * the needed code points and glyph kind. map_font_file maps a file read-only, or reads it on
 * Windows. load_fallback_fonts runs it over the rows and drops any row that yields no bytes.
 */
#include "platform/fonts.hpp"

#include <fstream>
#include <iterator>
#include <memory>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <fontconfig/fontconfig.h>

#include "platform/posix_io.hpp"
#endif

namespace nimbra {

namespace {

// Code points each role must cover for a face to stand in for the Windows file.
constexpr char32_t kTifinaghNeeds[] = {0x2D30, 0x2D4F, 0x2D6F};
constexpr char32_t kSymbolNeeds[] = {0x2190, 0x2713, 0x27A4, 0x2699, 0x2588, 0x21BA};
constexpr char32_t kEmojiNeeds[] = {0x1F4CE, 0x1F512, 0x1F4AC};
constexpr char32_t kLatinNeeds[] = {U'ą', U'ł', U'ż', U'ś', 0x2026};
constexpr char32_t kMonoNeeds[] = {U'0', U'ł'};
// The symbols the views draw in their own colours: 💬 🔍 📎.
constexpr char32_t kTintedSymbolNeeds[] = {0x1F4AC, 0x1F50D, 0x1F4CE};

#ifndef _WIN32
// Deleters that destroy each fontconfig object on every return path of find_font_file.
struct FcPatternFree {
    void operator()(FcPattern* p) const { FcPatternDestroy(p); }
};
struct FcCharSetFree {
    void operator()(FcCharSet* c) const { FcCharSetDestroy(c); }
};
struct FcFontSetFree {
    void operator()(FcFontSet* s) const { FcFontSetDestroy(s); }
};
using PatternPtr = std::unique_ptr<FcPattern, FcPatternFree>;
using CharSetPtr = std::unique_ptr<FcCharSet, FcCharSetFree>;
using FontSetPtr = std::unique_ptr<FcFontSet, FcFontSetFree>;

bool covers(FcPattern* font, std::span<const char32_t> needed) {
    FcCharSet* have = nullptr;
    // A face that reports no character set counts as covering nothing, and a single missing code
    // point rejects it.
    if (FcPatternGetCharSet(font, FC_CHARSET, 0, &have) != FcResultMatch) return false;
    for (char32_t c : needed) {
        if (!FcCharSetHasChar(have, static_cast<FcChar32>(c))) return false;
    }
    return true;
}

// Colour: the face says it has colour glyphs. Monochrome: scalable outlines and no colour.
bool has_glyph_kind(FcPattern* font, GlyphKind kind) {
    // Any accepts every face without reading its properties. A face whose colour property is
    // absent counts as not colour.
    if (kind == GlyphKind::Any) return true;
    FcBool is_color = FcFalse;
    const bool color = FcPatternGetBool(font, FC_COLOR, 0, &is_color) == FcResultMatch && is_color;
    if (kind == GlyphKind::Colour) return color;
    FcBool outline = FcFalse;
    // Monochrome needs both conditions: no colour and an explicit outline flag. A bitmap face, or
    // one that omits the flag, fails.
    return !color && FcPatternGetBool(font, FC_OUTLINE, 0, &outline) == FcResultMatch && outline;
}
#endif

}  // namespace

#ifdef _WIN32

std::vector<FontRow> fallback_font_rows() {
    // Fixed paths that are not checked here. A missing file gives empty bytes in map_font_file, so
    // load_fallback_fonts drops that row.
    return {{"ebrima", "C:\\Windows\\Fonts\\ebrima.ttf"},
            {"seguisym", "C:\\Windows\\Fonts\\seguisym.ttf"},
            {"seguiemj", "C:\\Windows\\Fonts\\seguiemj.ttf"}};
}

std::optional<std::filesystem::path> find_font_file(const std::string&, std::span<const char32_t>, GlyphKind,
                                                    Weight) {
    // There is no lookup on Windows, so every query reports nothing.
    return std::nullopt;
}

// Segoe UI Symbol draws those emoji as outlines; a symbol it lacks keeps the colour face's glyph.
BaseFontFiles base_font_files() {
    return {"C:\\Windows\\Fonts\\segoeui.ttf", "C:\\Windows\\Fonts\\segoeuib.ttf", "C:\\Windows\\Fonts\\consola.ttf",
            "C:\\Windows\\Fonts\\seguisym.ttf"};
}

#else

std::optional<std::filesystem::path> find_font_file(const std::string& family, std::span<const char32_t> needed,
                                                    GlyphKind kind, Weight weight) {
    // When fontconfig cannot load its configuration, no lookup is possible.
    if (!FcInit()) return std::nullopt;
    PatternPtr pattern(FcPatternCreate());
    if (!pattern) return std::nullopt;
    // The pattern only steers the ranking of candidates: family, character set, colour, weight and
    // slant do not filter anything out.
    FcPatternAddString(pattern.get(), FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
    CharSetPtr charset(FcCharSetCreate());
    for (char32_t c : needed) FcCharSetAddChar(charset.get(), static_cast<FcChar32>(c));
    FcPatternAddCharSet(pattern.get(), FC_CHARSET, charset.get());
    // Colour is constrained only for Colour and Monochrome; Any leaves it open.
    if (kind != GlyphKind::Any) FcPatternAddBool(pattern.get(), FC_COLOR, kind == GlyphKind::Colour ? FcTrue : FcFalse);
    FcPatternAddInteger(pattern.get(), FC_WEIGHT, weight == Weight::Bold ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
    FcPatternAddInteger(pattern.get(), FC_SLANT, FC_SLANT_ROMAN);
    // Configuration rules and defaults are applied to the request before sorting, as fontconfig
    // expects of a pattern passed to a sort.
    FcConfigSubstitute(nullptr, pattern.get(), FcMatchPattern);
    FcDefaultSubstitute(pattern.get());

    // Sorted candidates: fontconfig always returns its best guess, so each one is checked for
    // the code points and the kind of glyphs the role needs; the first that has them wins.
    FcResult result = FcResultNoMatch;
    // FcFalse keeps every candidate, including those that add no coverage, so each one is tested
    // below.
    FontSetPtr sorted(FcFontSort(nullptr, pattern.get(), FcFalse, nullptr, &result));
    if (!sorted) return std::nullopt;
    for (int i = 0; i < sorted->nfont; ++i) {
        FcPattern* font = sorted->fonts[i];
        if (!covers(font, needed)) continue;
        if (!has_glyph_kind(font, kind)) continue;
        FcChar8* file = nullptr;
        // A candidate with no file name is skipped, and the search goes on to the next.
        if (FcPatternGetString(font, FC_FILE, 0, &file) != FcResultMatch || file == nullptr) continue;
        return std::filesystem::path(reinterpret_cast<const char*>(file));
    }
    return std::nullopt;
}

std::vector<FontRow> fallback_font_rows() {
    struct Role {
        const char* name;
        const char* family;
        std::span<const char32_t> needs;
        GlyphKind kind;
    };
    const Role roles[] = {
        {"ebrima", "Noto Sans Tifinagh", kTifinaghNeeds, GlyphKind::Any},
        {"seguisym", "DejaVu Sans", kSymbolNeeds, GlyphKind::Any},
        {"seguiemj", "Noto Color Emoji", kEmojiNeeds, GlyphKind::Colour},
    };
    std::vector<FontRow> rows;
    for (const Role& role : roles) {
        // A role with no match still gets a row, with an empty path. The result therefore always
        // has three rows in table order, and load_fallback_fonts skips the empty ones.
        rows.push_back({role.name, find_font_file(role.family, role.needs, role.kind).value_or(std::filesystem::path{})});
    }
    return rows;
}

BaseFontFiles base_font_files() {
    BaseFontFiles files;
    // Each face is looked up on its own, so one that is not found stays an empty path without
    // affecting the others.
    files.proportional = find_font_file("Noto Sans", kLatinNeeds).value_or(std::filesystem::path{});
    files.proportional_bold =
        find_font_file("Noto Sans", kLatinNeeds, GlyphKind::Any, Weight::Bold).value_or(std::filesystem::path{});
    files.monospace = find_font_file("DejaVu Sans Mono", kMonoNeeds).value_or(std::filesystem::path{});
    files.tinted_symbols =
        find_font_file("Symbola", kTintedSymbolNeeds, GlyphKind::Monochrome).value_or(std::filesystem::path{});
    return files;
}

#endif

#ifdef _WIN32
FontBytes map_font_file(const std::filesystem::path& file) {
    if (file.empty()) return {};
    std::ifstream in(file, std::ios::binary);
    if (!in) return {};
    // The whole file goes into a shared vector, which serves as the storage, so copies of
    // FontBytes share one buffer.
    auto bytes = std::make_shared<std::vector<std::uint8_t>>((std::istreambuf_iterator<char>(in)),
                                                             std::istreambuf_iterator<char>());
    // A read that stopped before the end of the file, or a file with no bytes, yields empty
    // FontBytes.
    if ((!in.good() && !in.eof()) || bytes->empty()) return {};
    return FontBytes{std::span<const std::uint8_t>(*bytes), bytes};
}
#else
namespace {

// Owns one mmap region and unmaps it when the last FontBytes sharing it is gone. MAP_FAILED marks
// a mapping that never happened, so the destructor then does nothing.
struct Mapping {
    void* address = MAP_FAILED;
    std::size_t size = 0;
    Mapping(void* a, std::size_t s) : address(a), size(s) {}
    ~Mapping() {
        if (address != MAP_FAILED) ::munmap(address, size);
    }
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
};

}  // namespace

FontBytes map_font_file(const std::filesystem::path& file) {
    if (file.empty()) return {};
    const posix::Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.ok()) return {};
    struct stat st {};
    // A size of zero is refused before mmap, which does not accept a zero-length mapping.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return {};
    const auto size = static_cast<std::size_t>(st.st_size);
    // The descriptor closes when the function returns. The mapping stays valid after that, because
    // an mmap region does not depend on its descriptor.
    auto mapping = std::make_shared<Mapping>(::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0), size);
    if (mapping->address == MAP_FAILED) return {};
    return FontBytes{std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(mapping->address), size), mapping};
}
#endif

// Keeps the input order. For example, rows ebrima (found), seguisym (empty path) and seguiemj
// (found) give two entries: ebrima, then seguiemj.
std::vector<FontData> load_fallback_fonts(std::span<const FontRow> rows) {
    std::vector<FontData> fonts;
    for (const FontRow& row : rows) {
        FontBytes bytes = map_font_file(row.file);
        if (bytes.empty()) continue;
        fonts.push_back({row.name, row.file, std::move(bytes)});
    }
    return fonts;
}

}  // namespace nimbra
