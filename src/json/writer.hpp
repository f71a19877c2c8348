// json::Writer: JSON text in the compact form (no white space at all) or the pretty form (each
// entry on its own line under the caller's indent text, "{}" and "[]" for empty containers, no
// line break at the end). Strings escape the quotation mark, the backslash and the characters
// below U+0020 (\b \t \n \f \r, the rest as \u00xx in lower-case hex); everything else goes out as
// UTF-8. Writing cannot fail: bytes that are not UTF-8 become U+FFFD so the text stays readable.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nimbra::json {

enum class Layout : std::uint8_t { Compact, Pretty };

class Writer {
public:
    // Compact form.
    Writer() = default;
    // Pretty form with `indent` once per level.
    explicit Writer(std::string_view indent) : layout_(Layout::Pretty), indent_(indent) {}

    void null();
    void boolean(bool b);
    void number(std::uint64_t u);
    void number(std::int64_t i);
    // A non-finite value has no JSON form and is written as null.
    void number(double d);
    void string(std::string_view s);

    void begin_object();
    // The key of the next value inside the open object.
    void key(std::string_view k);
    void end_object();
    void begin_array();
    void end_array();

    [[nodiscard]] const std::string& text() const { return out_; }
    [[nodiscard]] std::string take() { return std::move(out_); }

private:
    void before_value();
    void new_line(std::size_t level);
    void escaped(std::string_view s);

    Layout layout_ = Layout::Compact;
    std::string indent_;
    std::string out_;
    // One entry per open container: whether it has an entry yet.
    std::vector<bool> open_;
    bool after_key_ = false;
};

// A text as a JSON string, quotes included, escaped as above.
[[nodiscard]] std::string quoted(std::string_view s);

}  // namespace nimbra::json
