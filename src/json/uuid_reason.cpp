/*
 * Works out why `text` is not a UUID, checking the same shape in stages so each message names the
 * first problem found. An optional "urn:uuid:" prefix or surrounding braces are stripped first,
 * and `offset` keeps reported positions pointing into the original text. Then come the characters,
 * the group count, and the group lengths 8-4-4-4-12.
 */
#include <array>

#include <fmt/format.h>

#include "json/uuid_codec.hpp"

namespace nimbra::json {

std::string uuid_parse_reason(std::string_view text) {
    std::string_view s = text;
    std::size_t offset = 0;
    if (s.starts_with("urn:uuid:")) {
        s.remove_prefix(9);
        offset = 9;
    } else if (s.size() >= 2 && s.front() == '{' && s.back() == '}') {
        s = s.substr(1, s.size() - 2);
        offset = 1;
    }
    std::size_t hyphens = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (c == '-') ++hyphens;
        if (hex || c == '-') continue;
        // Show the whole character, not one byte of it.
        std::size_t n = 1;
        while (i + n < s.size() && (static_cast<unsigned char>(s[i + n]) & 0xC0) == 0x80) ++n;
        // The position is 1-based in the original text: "urn:uuid:x" reports `x` at 0 + 9 + 1 =
        // 10.
        return fmt::format(
            "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `{}` at {}",
            s.substr(i, n), i + offset + 1);
    }
    if (hyphens == 0) {
        // "{abc}" comes here with s = "abc": "found 3".
        if (s.size() != 32) return fmt::format("invalid length: expected length 32 for simple format, found {}", s.size());
        return "failed to parse a UUID";
    }
    if (hyphens != 4) return fmt::format("invalid group count: expected 5, found {}", hyphens + 1);
    static constexpr std::array<std::size_t, 5> lengths{8, 4, 4, 4, 12};
    std::size_t group = 0;
    std::size_t start = 0;
    // Running to i == size closes the last group. With exactly four hyphens the loop meets five
    // ends, so `group` stays within `lengths`. Groups are numbered from 0 in the message.
    for (std::size_t i = 0; i <= s.size(); ++i) {
        if (i < s.size() && s[i] != '-') continue;
        if (i - start != lengths[group])
            return fmt::format("invalid group length in group {}: expected {}, found {}", group, lengths[group],
                               i - start);
        ++group;
        start = i + 1;
    }
    // The shape is right, but Uuid::parse still refused it.
    return "failed to parse a UUID";
}

}  // namespace nimbra::json
