/*
 * Each value method first calls before_value, which writes the separator. `open_` holds one flag
 * per open container saying whether it has an entry yet. `after_key_` makes the value that follows
 * a key go out without a comma or line break. append_escaped does all string escaping for values,
 * keys and quoted().
 */
#include "json/writer.hpp"

#include <charconv>
#include <cmath>

#include "json/source.hpp"
#include "json/utf8.hpp"

namespace nimbra::json {
namespace {

// Bytes from 0x80 up are flagged so they can be checked as UTF-8, not because they are always
// escaped.
bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\' || c >= 0x80; }

void append_escaped(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t run = 0;  // start of the pending run of bytes that go out unchanged
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (!needs_escape(c)) {
            ++i;
            continue;
        }
        // A well-formed sequence stays in the pending run whole. A bad byte alone becomes U+FFFD,
        // and the next byte is judged afresh: "\xC3(" gives U+FFFD then "(".
        if (c >= 0x80) {
            const auto* p = reinterpret_cast<const unsigned char*>(s.data());
            const std::size_t n = detail::utf8_sequence(p + i, p + s.size());
            if (n != 0) {
                i += n;
                continue;
            }
        }
        // Flushes the unchanged bytes before this one, so output order is kept.
        out.append(s.data() + run, i - run);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
            if (c >= 0x80) {
                out += "\xEF\xBF\xBD";
            } else {
                out += "\\u00";
                out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 0xF]);
            }
        }
        ++i;
        run = i;
    }
    out.append(s.data() + run, s.size() - run);
    out.push_back('"');
}

}  // namespace

std::string quoted(std::string_view s) {
    std::string out;
    append_escaped(out, s);
    return out;
}

void Writer::new_line(std::size_t level) {
    out_.push_back('\n');
    for (std::size_t i = 0; i < level; ++i) out_ += indent_;
}

void Writer::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    // A value at the top level has no container and needs no separator.
    if (open_.empty()) return;
    if (open_.back()) out_.push_back(',');
    open_.back() = true;
    // Entries sit one indent deeper than their container's bracket, since open_.size() already
    // counts it.
    if (layout_ == Layout::Pretty) new_line(open_.size());
}

void Writer::null() {
    before_value();
    out_ += "null";
}

void Writer::boolean(bool b) {
    before_value();
    out_ += b ? "true" : "false";
}

void Writer::number(std::uint64_t u) {
    before_value();
    // 24 bytes is enough: 2^64-1 has 20 digits, and -2^63 is 20 characters with its sign.
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, u);
    out_.append(buf, r.ptr);
}

void Writer::number(std::int64_t i) {
    before_value();
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, i);
    out_.append(buf, r.ptr);
}

void Writer::number(double d) {
    before_value();
    if (!std::isfinite(d)) out_ += "null";
    else out_ += format_double(d);
}

void Writer::string(std::string_view s) {
    before_value();
    append_escaped(out_, s);
}

void Writer::begin_object() {
    before_value();
    out_.push_back('{');
    open_.push_back(false);
}

// before_value writes the comma between members. The value that follows then skips it through
// after_key_.
void Writer::key(std::string_view k) {
    before_value();
    append_escaped(out_, k);
    out_ += layout_ == Layout::Pretty ? ": " : ":";
    after_key_ = true;
}

void Writer::end_object() {
    // Must pair with begin_object. The closing brace gets its own line at the parent's level only
    // after entries, so an empty object stays "{}".
    const bool had_entries = open_.back();
    open_.pop_back();
    if (had_entries && layout_ == Layout::Pretty) new_line(open_.size());
    out_.push_back('}');
}

void Writer::begin_array() {
    before_value();
    out_.push_back('[');
    open_.push_back(false);
}

void Writer::end_array() {
    const bool had_entries = open_.back();
    open_.pop_back();
    if (had_entries && layout_ == Layout::Pretty) new_line(open_.size());
    out_.push_back(']');
}

}  // namespace nimbra::json
