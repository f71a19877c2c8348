// Uuid fields: a JSON string that Uuid::parse accepts, written as 36 lower-case hyphenated
// characters. Another JSON type is "invalid type: …, expected a formatted UUID string"; a string
// that is no UUID is "UUID parsing failed: " + uuid_parse_reason(text). Whoever includes this
// links nimbra_crypto_base, which owns Uuid.
#pragma once

#include <string>
#include <string_view>

#include "crypto/uuid.hpp"
#include "json/record.hpp"

namespace nimbra::json {

// Why `text` is no UUID, e.g. "invalid length: expected length 32 for simple format, found 3".
[[nodiscard]] std::string uuid_parse_reason(std::string_view text);

template <>
struct Codec<Uuid> {
    static std::string expected() { return "a formatted UUID string"; }
    template <typename Src>
    static bool read(Src& s, Uuid& out) {
        const Next k = s.peek();
        if (k != Next::String) return s.invalid_type(k, expected());
        std::string_view text;
        if (!s.read_string_view(text)) return false;
        if (auto u = Uuid::parse(text)) {
            out = *u;
            return true;
        }
        return s.fail("UUID parsing failed: " + uuid_parse_reason(text));
    }
    static void write(Writer& w, const Uuid& u) { w.string(u.to_string()); }
};

}  // namespace nimbra::json
