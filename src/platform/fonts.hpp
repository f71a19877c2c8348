// The font files the window loads: the base faces (a proportional sans with Latin Extended and
// a monospace face) and the three fallback rows "ebrima", "seguisym" and "seguiemj".
//
// On Windows the rows are the files under C:\Windows\Fonts. Elsewhere the same three roles are
// filled through fontconfig: a face with Tifinagh (U+2D30..U+2D7F) for "ebrima", a symbol face
// with arrows, check marks and blocks for "seguisym", a colour emoji face for "seguiemj". A role
// that nothing on the machine fills has no file and is skipped like a missing Windows file.
//
// Beside them, a symbol face whose outlines take a colour: the views draw their own coloured
// symbols (the placeholder's speech bubble, the search lens, the paper clip) from it, where a
// colour emoji face would keep its own colours. Seguisym on Windows, a monochrome outline face
// through fontconfig elsewhere (Symbola).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace nimbra {

// One row of the fallback table: the name the font data is registered under and its file
// (empty when this machine has none for the role).
struct FontRow {
    std::string name;
    std::filesystem::path file;
};

// A font file's contents, mapped read-only where the platform can (only the pages a renderer
// touches become resident, and they stay shareable page cache), else read into memory. Copies
// share the one mapping.
struct FontBytes {
    std::span<const std::uint8_t> bytes;
    std::shared_ptr<const void> storage;  // keeps `bytes` alive

    [[nodiscard]] bool empty() const { return bytes.empty(); }
};

// The contents of `file`; empty when it is missing, unreadable or empty.
[[nodiscard]] FontBytes map_font_file(const std::filesystem::path& file);

// One fallback face with its contents.
struct FontData {
    std::string name;
    std::filesystem::path file;
    FontBytes bytes;
};

// The base faces of the window; a face not found is empty.
struct BaseFontFiles {
    std::filesystem::path proportional;
    std::filesystem::path proportional_bold;
    std::filesystem::path monospace;
    std::filesystem::path tinted_symbols;  // monochrome outlines of the views' coloured symbols
};

// The three fallback rows of this platform, in table order.
[[nodiscard]] std::vector<FontRow> fallback_font_rows();

// Maps each row's file, in order; a row whose file is empty, missing or unreadable is
// skipped without a message, the others keep their order.
[[nodiscard]] std::vector<FontData> load_fallback_fonts(std::span<const FontRow> rows);

// The proportional, bold and monospace base faces found on this machine.
[[nodiscard]] BaseFontFiles base_font_files();

// The kind of glyphs a face must have: any, colour glyphs, or scalable outlines without colour
// (which a renderer can draw in any colour).
enum class GlyphKind : std::uint8_t { Any, Colour, Monochrome };
enum class Weight : std::uint8_t { Regular, Bold };

// The file of the best installed face of `family` that covers every code point of `needed`
// with glyphs of `kind`; nullopt when no installed face covers them.
[[nodiscard]] std::optional<std::filesystem::path> find_font_file(const std::string& family,
                                                                  std::span<const char32_t> needed,
                                                                  GlyphKind kind = GlyphKind::Any,
                                                                  Weight weight = Weight::Regular);

}  // namespace nimbra
