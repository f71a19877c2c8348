// The two places a record is read from, behind one pull interface that the codecs of record.hpp
// are written against:
//   TextSource  - JSON text, read strictly in one pass: errors end in " at line L column C", values
//                 left over in an array are "trailing characters", nesting stops at 128 levels.
//   ValueSource - a json::Value already parsed from a reply: errors carry no position, values left
//                 over in an array are "invalid length N, expected fewer elements in array".
// Every operation returns false once reading has failed; the first error is kept in error().
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace nimbra::json {

// What the next value is, judged by its first character; Error when reading has failed or no
// value can begin there (the error is then recorded).
enum class Next : std::uint8_t { Null, Bool, Number, String, Array, Object, Error };

// A JSON number as the reader classifies it: integers from 0 to 2^64-1 are Unsigned ("-0" among
// them), negative ones down to -2^63 Signed, anything else (fraction, exponent, out of range) Float.
struct Number {
    enum class Kind : std::uint8_t { Unsigned, Signed, Float };
    Kind kind = Kind::Unsigned;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
};

// Texts used in error messages: "integer `5`", "floating point `1.5`", "string \"x\"".
[[nodiscard]] std::string describe_number(const Number& n);
[[nodiscard]] std::string describe_string(std::string_view s);
// Shortest round-trip text of a finite double in the reader's usual layout: "1.5", "2.0", "1e20".
[[nodiscard]] std::string format_double(double v);

// The deepest nesting of arrays and objects a reader accepts is one less than this.
inline constexpr int max_depth = 128;

class TextSource {
public:
    struct Cursor {
        bool first = true;
        bool done = false;
    };

    explicit TextSource(std::string_view text)
        : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

    [[nodiscard]] bool failed() const { return failed_; }
    [[nodiscard]] const std::string& error() const { return error_; }

    Next peek();
    bool read_null();
    bool read_bool(bool& out);
    bool read_number(Number& out);
    bool read_string(std::string& out);
    // The text of the next string; the view stays valid until the next read.
    bool read_string_view(std::string_view& out);

    bool enter_array(Cursor& c);
    // has := whether another element follows; false once the array is closed.
    bool next_element(Cursor& c, bool& has);
    // After a fixed number of elements: the array must end here.
    bool finish_array(Cursor& c, std::size_t read_count);
    bool enter_object(Cursor& c);
    // has := whether another member follows; key is its name, the member's value comes next.
    bool next_key(Cursor& c, std::string_view& key, bool& has);

    bool skip();
    // Fails with "invalid type: <next value>, expected <expected>".
    bool invalid_type(Next next, std::string_view expected);
    bool fail(std::string message);
    // After the whole value: only JSON white space may follow.
    bool finish_document();

private:
    void skip_ws() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\t' || *p_ == '\r')) ++p_;
    }
    bool fail_at(const char* where, std::string message, bool at_char = true);
    bool expect_word(std::string_view word);
    bool read_string_raw(std::string_view& out);
    // Reads a null, boolean, number or string; `description` (when given) names it for errors.
    bool read_scalar(Next next, std::string* description);
    bool leave();

    const char* begin_;
    const char* p_;
    const char* end_;
    int depth_ = 0;
    bool failed_ = false;
    std::string error_;
    std::string scratch_;
};

class ValueSource {
public:
    struct Cursor {
        const Value::Array* array = nullptr;
        const Value::Object* object = nullptr;
        std::size_t index = 0;
    };

    explicit ValueSource(const Value& root) : next_(&root) {}

    [[nodiscard]] bool failed() const { return failed_; }
    [[nodiscard]] const std::string& error() const { return error_; }

    Next peek();
    bool read_null();
    bool read_bool(bool& out);
    bool read_number(Number& out);
    bool read_string(std::string& out);
    bool read_string_view(std::string_view& out);

    bool enter_array(Cursor& c);
    bool next_element(Cursor& c, bool& has);
    bool finish_array(Cursor& c, std::size_t read_count);
    bool enter_object(Cursor& c);
    bool next_key(Cursor& c, std::string_view& key, bool& has);

    bool skip();
    bool invalid_type(Next next, std::string_view expected);
    bool fail(std::string message);

private:
    const Value* take() {
        const Value* v = next_;
        next_ = nullptr;
        return v;
    }

    const Value* next_;
    bool failed_ = false;
    std::string error_;
};

}  // namespace nimbra::json
