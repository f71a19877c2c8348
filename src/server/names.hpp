// User and device names: which characters they may hold, and the key that makes user names
// unique.
//
// Two names that look the same must not be two accounts: "Ana" and "ana", "Straße" and
// "STRASSE", or a composed "é" and "e" followed by a combining accent. The key is the name in
// NFC, case-folded (full Unicode folding) and put in NFC again, since folding can leave a text
// that is no longer composed. The stored name stays as the user typed it: clients sign in and
// compare with those exact bytes.
//
// Names that differ only in letters that look alike must not be two accounts either: "Paweł"
// in Latin letters and "Раweł" with a Cyrillic "Р" and "а", "paypal" and "paypaI", "m" and
// "rn". For those a second key is the name's confusable skeleton (Unicode TS #39, ICU's spoof
// checker): its skeleton, case-folded, then its skeleton again, so that letters confusable
// only in one case ("I" and "l") are caught as well. A new name is refused when either key
// is taken.
//
// Characters that do not show, or that change how the text around them shows, make names that
// look like another's: control (Cc) and format (Cf) characters, which include the bidirectional
// overrides and isolates and the zero-width characters, and the line and paragraph separators.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nimbra::server {

enum class NameCheck : std::uint8_t {
    Fine,
    IllFormed,  // not UTF-8
    Invisible,  // holds a control, format or separator character
};

[[nodiscard]] NameCheck check_name_characters(std::string_view utf8);

// The uniqueness key of a user name; nullopt for text that is not UTF-8.
[[nodiscard]] std::optional<std::string> user_name_key(std::string_view utf8);
// The second uniqueness key, of the name's look; nullopt for text that is not UTF-8.
[[nodiscard]] std::optional<std::string> user_name_skeleton(std::string_view utf8);

}  // namespace nimbra::server
