#include "platform/open_url.hpp"

#include "platform/opener.hpp"

namespace nimbra {

namespace {

bool starts_with_ascii_nocase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        // Only the text is lowered, so the prefix must already be lowercase.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

}  // namespace

bool is_openable_url(std::string_view url) {
    for (const char c : url) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7F) return false;
    }
    for (const std::string_view scheme : {std::string_view("http://"), std::string_view("https://"),
                                          std::string_view("mailto:")}) {
        if (starts_with_ascii_nocase(url, scheme) && url.size() > scheme.size()) return true;
    }
    return false;
}

bool open_url(std::string_view url) {
    if (!is_openable_url(url)) return false;
    return hand_to_desktop(url);
}

}  // namespace nimbra
