// Opening a web link from a message in the default browser.
//
// The link goes to the desktop opener as stored files do (opener.hpp, hand_to_desktop): on Linux
// "xdg-open" (or NIMBRA_OPENER's program) started without a shell; on Windows the shell's "open".
//
// Only http, https and mailto links are handed over: a link comes from another user's message,
// and any other scheme ("file:", "javascript:", a custom handler) would let that user make the
// desktop open something other than a web page.
#pragma once

#include <string_view>

namespace nimbra {

// is_openable_url: true for "http://", "https://" (scheme in any letter case) or "mailto:"
// followed by at least one character, with no control character, blank or other ASCII white
// space anywhere in the text.
[[nodiscard]] bool is_openable_url(std::string_view url);

// open_url: hands `url` to the desktop when is_openable_url accepts it; returns at once and
// reports nothing (a desktop without a browser simply shows nothing). Returns whether the link
// was handed over.
bool open_url(std::string_view url);

}  // namespace nimbra
