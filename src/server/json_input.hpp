// Strict reading of JSON request bodies: exactly one value, no key given twice in an object, no
// nesting 128 levels deep, and members of the exact JSON type a field takes.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace nimbra::server {

using Json = nlohmann::json;

inline constexpr int kMaxJsonDepth = 128;

// Parses `body` as one JSON object (JSON white space may surround it). Fails with a short text
// for invalid JSON, trailing bytes, a duplicate key, too deep nesting or a value that is not an
// object.
[[nodiscard]] tl::expected<Json, std::string> parse_object_body(std::string_view body);

// The member `key` of `obj` (an object) as a text; fails with "missing field `key`" or
// "invalid type for `key`: expected a string".
[[nodiscard]] tl::expected<std::string, std::string> string_member(const Json& obj,
                                                                   std::string_view key);

// The member `key` of `obj` as an array, with texts as string_member gives them.
[[nodiscard]] tl::expected<const Json*, std::string> array_member(const Json& obj,
                                                                  std::string_view key);

// Compact JSON text of a reply. Texts that came from the database or from checked input are
// valid UTF-8; anything else is replaced rather than thrown on.
[[nodiscard]] std::string dump_json(const Json& value);

}  // namespace nimbra::server
