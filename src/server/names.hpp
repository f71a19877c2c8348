// User and device names: which characters they may hold, and the key that makes user names
// unique.
//
// Two names that look the same must not be two accounts: "Ana" and "ana", "Straße" and
// "STRASSE", or a composed "é" and "e" followed by a combining accent. The key is the name in
// NFC, case-folded (full Unicode folding) and put in NFC again, since folding can leave a text
// that is no longer composed. The stored name stays as the user typed it: clients sign in and
// compare with those exact bytes.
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

}  // namespace nimbra::server
