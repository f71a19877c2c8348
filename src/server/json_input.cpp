/*
 * Reads request bodies as JSON through BodyReader, bounding nesting depth and members per object,
 * refusing duplicate fields, and giving clients short problem texts. read_string_members walks one
 * object, keeps the listed keys that hold strings and reports the first listed key that is missing
 * or not a string. string_fields runs it over a whole body.
 */
#include "server/json_input.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace nimbra::server {

bool BodyReader::enter() {
    // Checked before the source's own bound (the same depth), which would word it otherwise.
    if (++depth_ >= kMaxJsonDepth) return fail("JSON nested too deeply");
    return true;
}

// True when the member must be refused: the object already has kMaxObjectMembers keys, or the key
// repeats. The echoed key is cut to 64 characters. A reader that had already failed also refuses.
bool BodyReader::refuse_member(std::string_view key, const std::vector<std::string>& seen) {
    if (seen.size() == kMaxObjectMembers)
        fail(fmt::format("at most {} fields in an object", kMaxObjectMembers));
    else if (std::find(seen.begin(), seen.end(), key) != seen.end())
        fail(fmt::format("duplicate field `{}`", key.substr(0, 64)));
    return failed();
}

bool BodyReader::skip() {
    switch (peek()) {
        // Containers go through read_array/read_object instead of source_.skip, so skipped values
        // are read the same way as kept ones.
        case json::Next::Array: return read_array([this](std::size_t) { skip(); });
        case json::Next::Object: return read_object([this](std::string_view) { skip(); });
        case json::Next::Error: return false;
        default: return source_.skip();
    }
}

bool BodyReader::fail(std::string problem) {
    // Only the first problem is kept; later calls neither overwrite it nor fail the source again.
    if (failed()) return false;
    problem_ = std::move(problem);
    return source_.fail(problem_);
}

std::string BodyReader::error() const {
    // The source's own texts (with their positions) stay in the server: a client is told the
    // kind of problem only.
    return problem_.empty() ? std::string("invalid JSON") : problem_;
}

StringMembers read_string_members(BodyReader& reader, std::initializer_list<std::string_view> keys) {
    enum class Seen : std::uint8_t { No, String, Other };
    std::vector<Seen> seen(keys.size(), Seen::No);
    StringMembers out;
    out.values.resize(keys.size());
    // With keys {"a","b"} and body {"a":"x","b":1,"c":[]}, values[0] is "x", "c" is skipped and
    // "b" is marked Other.
    reader.read_object([&](std::string_view key) {
        const auto at = std::find(keys.begin(), keys.end(), key);
        if (at == keys.end()) return (void)reader.skip();
        const auto i = static_cast<std::size_t>(at - keys.begin());
        if (reader.peek() != json::Next::String) {
            seen[i] = Seen::Other;
            return (void)reader.skip();
        }
        seen[i] = Seen::String;
        reader.read_string(out.values[i]);
    });
    // Keys are checked in the given order and the loop stops at the first problem, so the earliest
    // faulty key is reported.
    for (std::size_t i = 0; i < keys.size() && out.problem.empty(); ++i) {
        const std::string_view key = keys.begin()[i];
        if (seen[i] == Seen::No) out.problem = fmt::format("missing field `{}`", key);
        if (seen[i] == Seen::Other)
            out.problem = fmt::format("invalid type for `{}`: expected a string", key);
    }
    return out;
}

tl::expected<std::vector<std::string>, std::string> string_fields(
    std::string_view body, std::initializer_list<std::string_view> keys) {
    StringMembers members;
    auto read = read_object_body(body, [&](BodyReader& r) { members = read_string_members(r, keys); });
    // Reader errors such as bad syntax or depth outrank a missing or mistyped field.
    if (!read) return tl::unexpected(std::move(read.error()));
    if (!members.problem.empty()) return tl::unexpected(std::move(members.problem));
    return std::move(members.values);
}

std::string list_too_long(std::size_t max, std::string_view key) {
    return fmt::format("at most {} entries in `{}`", max, key);
}

std::string list_problem(bool found, std::string_view key) {
    if (!found) return fmt::format("missing field `{}`", key);
    return fmt::format("invalid type for `{}`: expected an array", key);
}

std::string dump_json(const Json& value) {
    // Compact output; invalid UTF-8 is replaced instead of making dump throw.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace nimbra::server
