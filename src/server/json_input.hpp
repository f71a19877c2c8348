// Strict reading of JSON request bodies: exactly one value, no key given twice in an object, no
// nesting 128 levels deep, at most 64 members in an object, and members of the exact JSON type a
// field takes. A body is read in one pass straight into what its route keeps of it, never into a
// document first, so that reading it costs about what is kept; a list stops at its route's limit
// as soon as it passes it.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "json/source.hpp"

namespace nimbra::server {

// Replies are built as nlohmann documents: they are small, or written in pieces.
using Json = nlohmann::json;

inline constexpr int kMaxJsonDepth = 128;
// No request has objects with more members than a few; the bound keeps the check for repeated
// keys cheap whatever a body holds.
inline constexpr std::size_t kMaxObjectMembers = 64;

// A pull reader over one body. Every read checks what a kept value is checked for, skipped values
// included; once it has failed, every read returns false and error() tells the body's problem.
class BodyReader {
public:
    explicit BodyReader(std::string_view body) : source_(body) {}

    // What the next value is; json::Next::Error once reading has failed.
    [[nodiscard]] json::Next peek() { return source_.peek(); }
    // The next value, which peek() called a string.
    bool read_string(std::string& out) { return source_.read_string(out); }
    // Reads the next value whole and drops it.
    bool skip();
    // The next value, which peek() called an object: `member(key)` for each member, which reads
    // or skips the member's value.
    template <typename F>
    bool read_object(F&& member);
    // The next value, which peek() called an array: `element(index)` for each element, which
    // reads or skips it.
    template <typename F>
    bool read_array(F&& element);
    // Stops reading with `problem` as the body's problem.
    bool fail(std::string problem);
    // After the value: only JSON white space may follow.
    bool finish() { return source_.finish_document(); }

    [[nodiscard]] bool failed() const { return source_.failed(); }
    // "invalid JSON", "JSON nested too deeply", "duplicate field `k`", or what fail() was given.
    [[nodiscard]] std::string error() const;

private:
    bool enter();
    bool refuse_member(std::string_view key, const std::vector<std::string>& seen);

    json::TextSource source_;
    int depth_ = 0;
    std::string problem_;
};

template <typename F>
bool BodyReader::read_object(F&& member) {
    json::TextSource::Cursor cursor;
    if (!enter() || !source_.enter_object(cursor)) return false;
    std::vector<std::string> seen;
    std::string_view key;
    bool has = false;
    while (source_.next_key(cursor, key, has) && has) {
        if (refuse_member(key, seen)) return false;
        seen.emplace_back(key);
        member(std::string_view(seen.back()));
        if (failed()) return false;
    }
    --depth_;
    return !failed();
}

template <typename F>
bool BodyReader::read_array(F&& element) {
    json::TextSource::Cursor cursor;
    if (!enter() || !source_.enter_array(cursor)) return false;
    bool has = false;
    for (std::size_t index = 0; source_.next_element(cursor, has) && has; ++index) {
        element(index);
        if (failed()) return false;
    }
    --depth_;
    return !failed();
}

// Reads `body` as one JSON object (JSON white space may surround it): `read(reader)` reads the
// object, which comes next. Fails with the reader's error, or "expected a JSON object" for a
// value that is not an object (read whole first, so that invalid JSON is told as such).
template <typename F>
tl::expected<void, std::string> read_object_body(std::string_view body, F&& read) {
    BodyReader reader(body);
    const bool object = reader.peek() == json::Next::Object;
    if (object) read(reader);
    else reader.skip();
    if (!reader.finish()) return tl::unexpected(reader.error());
    if (!object) return tl::unexpected(std::string("expected a JSON object"));
    return {};
}

// The string members `keys` of the object that comes next in `reader`, in the order of `keys`;
// other members are skipped. `problem` is empty, or tells the first of `keys` (in their order)
// that is missing ("missing field `k`") or no string ("invalid type for `k`: expected a string").
struct StringMembers {
    std::vector<std::string> values;
    std::string problem;
};
StringMembers read_string_members(BodyReader& reader, std::initializer_list<std::string_view> keys);

// The string members `keys` of a JSON object body, in order, or the body's first problem.
[[nodiscard]] tl::expected<std::vector<std::string>, std::string> string_fields(
    std::string_view body, std::initializer_list<std::string_view> keys);

std::string list_too_long(std::size_t max, std::string_view key);
std::string list_problem(bool found, std::string_view key);

// Reads a JSON object body whose member `key` is an array of at most `max` entries:
// `entry(reader, index)` reads or skips each entry; other members are skipped. Fails as
// read_object_body does, with "at most N entries in `key`" once the array passes `max` (reading
// stops there), then with "missing field `key`" or "invalid type for `key`: expected an array".
template <typename F>
tl::expected<void, std::string> read_list_body(std::string_view body, std::string_view key,
                                               std::size_t max, F&& entry) {
    bool found = false;
    bool array = false;
    auto read = read_object_body(body, [&](BodyReader& r) {
        r.read_object([&](std::string_view k) {
            if (k != key) return (void)r.skip();
            found = true;
            array = r.peek() == json::Next::Array;
            if (!array) return (void)r.skip();
            r.read_array([&](std::size_t index) {
                if (index == max) return (void)r.fail(list_too_long(max, key));
                entry(r, index);
            });
        });
    });
    if (!read) return read;
    if (!array) return tl::unexpected(list_problem(found, key));
    return {};
}

// Compact JSON text of a reply. Texts that came from the database or from checked input are
// valid UTF-8; anything else is replaced rather than thrown on.
[[nodiscard]] std::string dump_json(const Json& value);

}  // namespace nimbra::server
