/*
 * Reads JSON through one pull-style interface, either from text (TextSource) or from an already
 * built Value tree (ValueSource). A caller calls peek to learn the kind of the next value, then a
 * read_* method for a scalar, or enter_array/next_element/finish_array and enter_object/next_key
 * with a Cursor to walk a container; skip drops a value and invalid_type records a type-mismatch
 * message. Each source keeps only its first error in error_ and sets failed_, after which most
 * calls return false or Next::Error. TextSource advances p_ over [begin_, end_), counts nesting in
 * depth_ against max_depth and reports line and column. The describe and format helpers build the
 * value wording used in those error messages.
 */
#include "json/source.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "json/utf8.hpp"

namespace nimbra::json {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Gives the value 0–15 of one hex digit in either case, e.g. 'B' gives 11, and -1 for any other
// character.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Encodes a code point as 1 to 4 UTF-8 bytes chosen by its range; e.g. 0xE9 is below 0x800, so it
// becomes 0xC3 (0xC0 | 3) then 0xA9 (0x80 | 0x29).
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Uses the same wording as describe_number, describe_string and TextSource::invalid_type, so a
// mismatch reads the same whether the input was text or a tree.
std::string describe_value(const Value& v) {
    switch (v.kind()) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return *v.if_bool() ? "boolean `true`" : "boolean `false`";
    case Value::Kind::Unsigned: return fmt::format("integer `{}`", *v.if_unsigned());
    case Value::Kind::Signed: return fmt::format("integer `{}`", *v.if_signed());
    case Value::Kind::Float: return "floating point `" + format_double(*v.if_float()) + "`";
    case Value::Kind::String: return describe_string(*v.if_string());
    case Value::Kind::Array: return "sequence";
    case Value::Kind::Object: return "map";
    }
    // Reached only if kind() returns a value outside the listed enumerators.
    return "null";
}

}  // namespace

// ---- descriptions ------------------------------------------------------------------------------

std::string describe_number(const Number& n) {
    switch (n.kind) {
    case Number::Kind::Unsigned: return fmt::format("integer `{}`", n.u);
    case Number::Kind::Signed: return fmt::format("integer `{}`", n.i);
    case Number::Kind::Float: break;
    }
    // Float numbers fall through the switch to here.
    return "floating point `" + format_double(n.f) + "`";
}

// Quoted with the escapes a debugging printout uses, so that control characters stay visible.
std::string describe_string(std::string_view s) {
    std::string out = "string \"";
    out.reserve(s.size() + 10);
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case 0: out += "\\0"; break;
        default:
            if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{{{:x}}}", c);
            else out.push_back(ch);
        }
    }
    out.push_back('"');
    return out;
}

// Starts from std::to_chars' shortest round-trip scientific form, then rewrites it as plain
// decimal or as digits with an exponent, always keeping a '.' or an 'e' so the result never reads
// as an integer.
std::string format_double(double v) {
    // Zero is handled here because its sign is kept, giving "-0.0" or "0.0".
    if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
    std::string out;
    std::size_t i = 0;
    if (sci[0] == '-') {
        out.push_back('-');
        i = 1;
    }
    // Collects the significant digits without the '.', then parses the exponent, stepping over the
    // '+' that to_chars writes for non-negative exponents.
    const std::size_t e_pos = sci.find('e');
    std::string digits;
    for (std::size_t k = i; k < e_pos; ++k)
        if (sci[k] != '.') digits.push_back(sci[k]);
    int exp10 = 0;
    std::from_chars(sci.data() + e_pos + (sci[e_pos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp10);
    const int length = static_cast<int>(digits.size());
    const int kk = exp10 + 1;  // place of the decimal point after the first digit
    // Whole numbers up to 16 integer digits get zero padding and ".0"; e.g. 1.5e3 has digits "15"
    // and kk 4, giving "1500.0".
    if (kk - length >= 0 && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(kk - length), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out.push_back('.');
        out += digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
        // Everything else keeps exponent form; e.g. 1e16 has kk 17, giving "1e16", and 1e-7 has kk
        // -6, giving "1e-7".
        out.push_back(digits[0]);
        if (length > 1) {
            out.push_back('.');
            out += digits.substr(1);
        }
        out += fmt::format("e{}", kk - 1);
    }
    return out;
}

// ---- TextSource --------------------------------------------------------------------------------

bool TextSource::fail_at(const char* where, std::string message, bool at_char) {
    // Only the first failure is kept, so an error raised while unwinding cannot replace the one
    // that caused it.
    if (failed_) return false;
    std::size_t line = 1;
    const char* line_start = begin_;
    // The line is found by scanning from begin_ up to where; this costs time in the input size,
    // but only once per source because of failed_.
    for (const char* q = begin_; q < where; ++q) {
        if (*q == '\n') {
            ++line;
            line_start = q + 1;
        }
    }
    // At a character that cannot be read, the column is that character's; after a value that
    // does not fit (fail()), the column of its last character.
    const auto column = static_cast<std::size_t>(where - line_start) + (at_char && where < end_ ? 1 : 0);
    error_ = fmt::format("{} at line {} column {}", message, line, column);
    failed_ = true;
    return false;
}

// Positions at p_ without the +1, so after consuming "123" at the start of a line the column is 3,
// the last digit.
bool TextSource::fail(std::string message) { return fail_at(p_, std::move(message), false); }

// Skips whitespace but consumes nothing of the value; the kind comes from the first character
// alone, so "nul" is still Null here and read_null reports the error.
Next TextSource::peek() {
    if (failed_) return Next::Error;
    skip_ws();
    if (p_ == end_) {
        fail_at(p_, "EOF while parsing a value");
        return Next::Error;
    }
    switch (*p_) {
    case 'n': return Next::Null;
    case 't':
    case 'f': return Next::Bool;
    case '"': return Next::String;
    case '[': return Next::Array;
    case '{': return Next::Object;
    default:
        // A leading '+' or '.' is not a number start and fails here.
        if (*p_ == '-' || is_digit(*p_)) return Next::Number;
        fail_at(p_, "expected value");
        return Next::Error;
    }
}

// Matches one character at a time, so the error points at the first difference; "tru" at the end
// of input fails with EOF, "trux" fails at 'x'.
bool TextSource::expect_word(std::string_view word) {
    for (char w : word) {
        if (p_ == end_) return fail_at(p_, "EOF while parsing a value");
        if (*p_ != w) return fail_at(p_, "expected ident");
        ++p_;
    }
    return true;
}

bool TextSource::read_null() { return expect_word("null"); }

bool TextSource::read_bool(bool& out) {
    // Expects p_ on the 't' or 'f' that peek saw.
    out = *p_ == 't';
    return expect_word(out ? "true" : "false");
}

// Follows the JSON number grammar and returns Unsigned or Signed when the text is an integer that
// fits in 64 bits, otherwise Float, which std::from_chars parses again from the whole text.
bool TextSource::read_number(Number& out) {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_) return fail_at(p_, "EOF while parsing a value");
    std::uint64_t value = 0;
    bool overflow = false;
    if (*p_ == '0') {
        ++p_;
        // A leading zero may not be followed by digits, so "01" fails at the '1'.
        if (p_ != end_ && is_digit(*p_)) return fail_at(p_, "invalid number");
    } else if (is_digit(*p_)) {
        while (p_ != end_ && is_digit(*p_)) {
            const auto d = static_cast<std::uint64_t>(*p_ - '0');
            // The check stops value*10+d from passing UINT64_MAX; after overflow the later digits
            // are dropped, because the number becomes Float and is parsed again from the text.
            if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
            else value = value * 10 + d;
            ++p_;
        }
    } else {
        return fail_at(p_, "invalid number");
    }
    bool is_float = overflow;
    int magnitude = 0;  // rough decimal exponent, to tell an overflow from an underflow
    {
        const char* q = start + (negative ? 1 : 0);
        // Magnitude starts as the count of integer digits when the integer part is not 0, e.g. 3
        // for "123.4".
        if (*q != '0') magnitude = static_cast<int>(p_ - q);
    }
    if (p_ != end_ && *p_ == '.') {
        is_float = true;
        ++p_;
        if (p_ == end_) return fail_at(p_, "EOF while parsing a value");
        if (!is_digit(*p_)) return fail_at(p_, "invalid number");
        bool leading = magnitude == 0;
        while (p_ != end_ && is_digit(*p_)) {
            // For a zero integer part, each leading fractional zero lowers magnitude, e.g. "0.001"
            // gives -2.
            if (leading && *p_ == '0') --magnitude;
            else leading = false;
            ++p_;
        }
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
        is_float = true;
        ++p_;
        bool exp_negative = false;
        if (p_ != end_ && (*p_ == '+' || *p_ == '-')) exp_negative = *p_++ == '-';
        if (p_ == end_) return fail_at(p_, "EOF while parsing a value");
        if (!is_digit(*p_)) return fail_at(p_, "invalid number");
        int e = 0;
        while (p_ != end_ && is_digit(*p_)) {
            // The exponent stops growing once it reaches 100000, which keeps e from overflowing; a
            // number that large is already out of range or zero.
            if (e < 100000) e = e * 10 + (*p_ - '0');
            ++p_;
        }
        magnitude += exp_negative ? -e : e;
    }
    if (!is_float) {
        // "-0" has neither fraction nor exponent: it is the integer 0, not a floating-point -0.0.
        if (!negative || value == 0) {
            out.kind = Number::Kind::Unsigned;
            out.u = value;
            return true;
        }
        // The negative range reaches -2^63, so "-9223372036854775808" is Signed while
        // "-9223372036854775809" goes on to the Float path.
        if (value <= (std::uint64_t{1} << 63)) {
            out.kind = Number::Kind::Signed;
            out.i = static_cast<std::int64_t>(0 - value);
            return true;
        }
    }
    double d = 0;
    // The span from start includes the '-', so the sign is parsed too.
    const auto r = std::from_chars(start, p_, d);
    if (r.ec == std::errc::result_out_of_range) {
        // The rough magnitude decides between too large and too small: "1e400" fails with "number
        // out of range", while "1e-400" becomes a zero with the input's sign.
        if (magnitude > 0) return fail_at(p_, "number out of range");
        d = negative ? -0.0 : 0.0;
    } else if (r.ec != std::errc() || r.ptr != p_) {
        return fail_at(p_, "invalid number");
    }
    out.kind = Number::Kind::Float;
    out.f = d;
    return true;
}

// Expects p_ on the opening quote. A string without escapes comes back as a view into the input;
// one with escapes is a view into scratch_, which the next escaped string read overwrites.
bool TextSource::read_string_raw(std::string_view& out) {
    ++p_;  // the opening quote
    const char* start = p_;
    // Fast path: no escape, so the text is a view into the input.
    for (;;) {
        if (p_ == end_) return fail_at(p_, "EOF while parsing a string");
        const auto c = static_cast<unsigned char>(*p_);
        if (c == '"') {
            out = std::string_view(start, static_cast<std::size_t>(p_ - start));
            ++p_;
            return true;
        }
        if (c == '\\') break;
        if (c < 0x20) return fail_at(p_, "control character (\\u0000-\\u001F) found while parsing a string");
        if (c < 0x80) {
            ++p_;
            continue;
        }
        // A byte of 0x80 or above must start a whole UTF-8 sequence, whose length utf8_sequence
        // gives; a result of 0 is treated as invalid.
        const std::size_t n = detail::utf8_sequence(reinterpret_cast<const unsigned char*>(p_),
                                            reinterpret_cast<const unsigned char*>(end_));
        if (n == 0) return fail_at(p_, "invalid unicode code point");
        p_ += n;
    }
    // From the first backslash on, the text is built in scratch_, starting with the part already
    // scanned.
    scratch_.assign(start, p_);
    for (;;) {
        if (p_ == end_) return fail_at(p_, "EOF while parsing a string");
        const auto c = static_cast<unsigned char>(*p_);
        if (c == '"') {
            ++p_;
            out = scratch_;
            return true;
        }
        if (c < 0x20) return fail_at(p_, "control character (\\u0000-\\u001F) found while parsing a string");
        if (c >= 0x80) {
            const std::size_t n = detail::utf8_sequence(reinterpret_cast<const unsigned char*>(p_),
                                                reinterpret_cast<const unsigned char*>(end_));
            if (n == 0) return fail_at(p_, "invalid unicode code point");
            scratch_.append(p_, n);
            p_ += n;
            continue;
        }
        if (c != '\\') {
            scratch_.push_back(static_cast<char>(c));
            ++p_;
            continue;
        }
        ++p_;
        if (p_ == end_) return fail_at(p_, "EOF while parsing a string");
        const char e = *p_++;
        switch (e) {
        case '"': scratch_.push_back('"'); break;
        case '\\': scratch_.push_back('\\'); break;
        case '/': scratch_.push_back('/'); break;
        case 'b': scratch_.push_back('\b'); break;
        case 'f': scratch_.push_back('\f'); break;
        case 'n': scratch_.push_back('\n'); break;
        case 'r': scratch_.push_back('\r'); break;
        case 't': scratch_.push_back('\t'); break;
        case 'u': {
            auto hex4 = [this](std::uint32_t& cp) {
                cp = 0;
                for (int k = 0; k < 4; ++k) {
                    if (p_ == end_) return fail_at(p_, "EOF while parsing a string");
                    const int h = hex_digit(*p_);
                    if (h < 0) return fail_at(p_, "invalid escape");
                    cp = cp << 4 | static_cast<std::uint32_t>(h);
                    ++p_;
                }
                return true;
            };
            std::uint32_t cp = 0;
            if (!hex4(cp)) return false;
            // A trailing surrogate without a leading one is rejected.
            if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_at(p_, "lone leading surrogate in hex escape");
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u')
                    return fail_at(p_, "lone leading surrogate in hex escape");
                p_ += 2;
                std::uint32_t low = 0;
                if (!hex4(low)) return false;
                if (low < 0xDC00 || low > 0xDFFF) return fail_at(p_, "lone leading surrogate in hex escape");
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            }
            append_utf8(scratch_, cp);
            break;
        }
        // The error points at the character after the backslash, which p_ has already passed.
        default: return fail_at(p_ - 1, "invalid escape");
        }
    }
}

bool TextSource::read_string_view(std::string_view& out) { return read_string_raw(out); }

bool TextSource::read_string(std::string& out) {
    std::string_view v;
    if (!read_string_raw(v)) return false;
    // Copies, so the result outlives the input and scratch_.
    out.assign(v);
    return true;
}

bool TextSource::enter_array(Cursor& c) {
    // depth_ is increased before the check, so the limit counts this array; expects p_ on the '['.
    if (++depth_ >= max_depth) return fail_at(p_, "recursion limit exceeded");
    ++p_;
    c = Cursor{};
    return true;
}

// Consumes the closing bracket or brace and undoes the depth added on entry.
bool TextSource::leave() {
    --depth_;
    ++p_;
    return true;
}

// Returns true with has false at the end, after consuming ']'; when has is true the caller must
// read or skip exactly one value before calling again, since a ',' is required before each element
// after the first.
bool TextSource::next_element(Cursor& c, bool& has) {
    has = false;
    if (failed_) return false;
    if (c.done) return true;
    skip_ws();
    if (p_ == end_) return fail_at(p_, "EOF while parsing a list");
    if (*p_ == ']') {
        c.done = true;
        return leave();
    }
    if (c.first) {
        c.first = false;
    } else {
        if (*p_ != ',') return fail_at(p_, "expected `,` or `]`");
        ++p_;
        skip_ws();
        // Rejects "[1,]".
        if (p_ != end_ && *p_ == ']') return fail_at(p_, "trailing comma");
    }
    has = true;
    return true;
}

// For a caller that stops reading early: it succeeds only if ']' comes next, and an extra element
// or a trailing comma is an error. The size argument is unused here.
bool TextSource::finish_array(Cursor& c, std::size_t) {
    if (failed_) return false;
    if (c.done) return true;
    skip_ws();
    if (p_ == end_) return fail_at(p_, "EOF while parsing a list");
    if (*p_ == ']') {
        c.done = true;
        return leave();
    }
    if (*p_ == ',') {
        ++p_;
        skip_ws();
        if (p_ != end_ && *p_ == ']') return fail_at(p_, "trailing comma");
    }
    return fail_at(p_, "trailing characters");
}

bool TextSource::enter_object(Cursor& c) {
    if (++depth_ >= max_depth) return fail_at(p_, "recursion limit exceeded");
    ++p_;
    c = Cursor{};
    return true;
}

// Reads the key and consumes the ':' so the value comes next. The key may view scratch_, so it
// must be copied before reading a value that is a string with escapes.
bool TextSource::next_key(Cursor& c, std::string_view& key, bool& has) {
    has = false;
    if (failed_) return false;
    if (c.done) return true;
    skip_ws();
    if (p_ == end_) return fail_at(p_, "EOF while parsing an object");
    if (*p_ == '}') {
        c.done = true;
        return leave();
    }
    if (c.first) {
        c.first = false;
    } else {
        if (*p_ != ',') return fail_at(p_, "expected `,` or `}`");
        ++p_;
        skip_ws();
        if (p_ == end_) return fail_at(p_, "EOF while parsing a value");
        if (*p_ == '}') return fail_at(p_, "trailing comma");
    }
    // Keys must be strings, so {1:2} fails here.
    if (*p_ != '"') return fail_at(p_, "key must be a string");
    if (!read_string_raw(key)) return false;
    skip_ws();
    if (p_ == end_) return fail_at(p_, "EOF while parsing an object");
    if (*p_ != ':') return fail_at(p_, "expected `:`");
    ++p_;
    has = true;
    return true;
}

// Reads one scalar and, if asked, describes it. Array, Object and Error return false without
// recording an error, so a caller must route containers elsewhere.
bool TextSource::read_scalar(Next next, std::string* description) {
    switch (next) {
    case Next::Null:
        if (description != nullptr) *description = "null";
        return read_null();
    case Next::Bool: {
        bool b = false;
        if (!read_bool(b)) return false;
        if (description != nullptr) *description = b ? "boolean `true`" : "boolean `false`";
        return true;
    }
    case Next::Number: {
        Number n;
        if (!read_number(n)) return false;
        if (description != nullptr) *description = describe_number(n);
        return true;
    }
    case Next::String: {
        std::string_view s;
        if (!read_string_raw(s)) return false;
        if (description != nullptr) *description = describe_string(s);
        return true;
    }
    case Next::Array:
    case Next::Object:
    case Next::Error: break;
    }
    return false;
}

// Drops one whole value of any kind, recursing into containers; the max_depth check in enter_array
// and enter_object bounds the recursion.
bool TextSource::skip() {
    const Next next = peek();
    bool has = false;
    Cursor c;
    switch (next) {
    case Next::Array:
        if (!enter_array(c)) return false;
        while (next_element(c, has) && has)
            if (!skip()) return false;
        return !failed_;
    case Next::Object: {
        if (!enter_object(c)) return false;
        std::string_view key;
        while (next_key(c, key, has) && has)
            if (!skip()) return false;
        return !failed_;
    }
    default: return read_scalar(next, nullptr);
    }
}

bool TextSource::invalid_type(Next next, std::string_view expected) {
    switch (next) {
    case Next::Error: return false;
    // Containers are reported at their opening bracket without being consumed.
    case Next::Array: return fail_at(p_, fmt::format("invalid type: sequence, expected {}", expected));
    case Next::Object: return fail_at(p_, fmt::format("invalid type: map, expected {}", expected));
    default: break;
    }
    std::string found;
    // A scalar is consumed first so the message can name it, and fail() then places the error
    // after it.
    if (!read_scalar(next, &found)) return false;
    return fail(fmt::format("invalid type: {}, expected {}", found, expected));
}

// Only whitespace may follow the top-level value.
bool TextSource::finish_document() {
    if (failed_) return false;
    skip_ws();
    if (p_ != end_) return fail_at(p_, "trailing characters");
    return true;
}

// ---- ValueSource -------------------------------------------------------------------------------

bool ValueSource::fail(std::string message) {
    // Unlike TextSource, the message has no position, since a tree has no line or column.
    if (failed_) return false;
    error_ = std::move(message);
    failed_ = true;
    return false;
}

Next ValueSource::peek() {
    // A null next_ is reported as Error without recording a message.
    if (failed_ || next_ == nullptr) return Next::Error;
    switch (next_->kind()) {
    case Value::Kind::Null: return Next::Null;
    case Value::Kind::Bool: return Next::Bool;
    case Value::Kind::Unsigned:
    case Value::Kind::Signed:
    case Value::Kind::Float: return Next::Number;
    case Value::Kind::String: return Next::String;
    case Value::Kind::Array: return Next::Array;
    case Value::Kind::Object: return Next::Object;
    }
    return Next::Error;
}

bool ValueSource::read_null() { return take() != nullptr; }

bool ValueSource::read_bool(bool& out) {
    const Value* v = take();
    if (v == nullptr || v->if_bool() == nullptr) return false;
    out = *v->if_bool();
    return true;
}

bool ValueSource::read_number(Number& out) {
    const Value* v = take();
    if (v == nullptr) return false;
    // Normalises to the kinds TextSource produces: non-negative integers are Unsigned and only
    // negative ones Signed.
    if (const auto* u = v->if_unsigned()) {
        out.kind = Number::Kind::Unsigned;
        out.u = *u;
    } else if (const auto* i = v->if_signed()) {
        // A tree built by hand may hold a non-negative Signed; read it as the parser would.
        if (*i >= 0) {
            out.kind = Number::Kind::Unsigned;
            out.u = static_cast<std::uint64_t>(*i);
        } else {
            out.kind = Number::Kind::Signed;
            out.i = *i;
        }
    } else if (const auto* f = v->if_float()) {
        out.kind = Number::Kind::Float;
        out.f = *f;
    } else {
        return false;
    }
    return true;
}

bool ValueSource::read_string_view(std::string_view& out) {
    const Value* v = take();
    if (v == nullptr || v->if_string() == nullptr) return false;
    out = *v->if_string();
    return true;
}

bool ValueSource::read_string(std::string& out) {
    std::string_view s;
    if (!read_string_view(s)) return false;
    out.assign(s);
    return true;
}

bool ValueSource::enter_array(Cursor& c) {
    const Value* v = take();
    c = Cursor{};
    // A fresh Cursor holds the array pointer; a missing value or a value of another kind fails
    // with a message.
    c.array = v == nullptr ? nullptr : v->if_array();
    return c.array != nullptr || fail("expected an array");
}

bool ValueSource::next_element(Cursor& c, bool& has) {
    has = false;
    if (failed_) return false;
    // c.array must be non-null, so call this only after enter_array succeeded; each element
    // becomes next_ for the following peek or read.
    if (c.index < c.array->size()) {
        next_ = &(*c.array)[c.index++];
        has = true;
    }
    return true;
}

bool ValueSource::finish_array(Cursor& c, std::size_t) {
    if (failed_) return false;
    // Any unread elements are an error; the message gives the array's total size.
    if (c.index < c.array->size())
        return fail(fmt::format("invalid length {}, expected fewer elements in array", c.array->size()));
    return true;
}

bool ValueSource::enter_object(Cursor& c) {
    const Value* v = take();
    c = Cursor{};
    c.object = v == nullptr ? nullptr : v->if_object();
    return c.object != nullptr || fail("expected an object");
}

bool ValueSource::next_key(Cursor& c, std::string_view& key, bool& has) {
    has = false;
    if (failed_) return false;
    if (c.index < c.object->size()) {
        // The key views the Member stored in the tree, so it lives as long as the tree.
        const Member& m = (*c.object)[c.index++];
        key = m.key;
        next_ = &m.value;
        has = true;
    }
    return true;
}

// Drops the whole value, containers included, without walking into it.
bool ValueSource::skip() { return take() != nullptr; }

bool ValueSource::invalid_type(Next next, std::string_view expected) {
    if (next == Next::Error) return false;
    const Value* v = take();
    // The mismatched value is named with describe_value, e.g. "invalid type: integer `5`, expected
    // a string".
    return fail(fmt::format("invalid type: {}, expected {}", v ? describe_value(*v) : "null", expected));
}

// ---- Value -------------------------------------------------------------------------------------

const Value* Value::find(std::string_view key) const {
    // Scans from the back, so of duplicate keys the last wins, e.g. {"a":1,"a":2} finds 2; on a
    // non-object it gives nullptr.
    const Object* o = if_object();
    if (o == nullptr) return nullptr;
    for (auto it = o->rbegin(); it != o->rend(); ++it)
        if (it->key == key) return &it->value;
    return nullptr;
}

const Value& Value::operator[](std::string_view key) const {
    // A missing key yields one shared static null Value, so the returned reference stays valid for
    // the whole program.
    static const Value null_value;
    const Value* v = find(key);
    return v != nullptr ? *v : null_value;
}

std::string Value::string_or_empty(std::string_view key) const {
    // A missing key or a non-string value both give an empty string; the found string is copied.
    const std::string* s = (*this)[key].if_string();
    return s != nullptr ? *s : std::string();
}

bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

}  // namespace nimbra::json
