/*
 * Builds the reader's error texts and writes a json::Value back out. Both parse_value overloads go
 * through from_text, so they follow the same strict rules and report errors with their position.
 */
#include "json/record.hpp"

#include <fmt/format.h>

namespace nimbra::json {
namespace detail {

std::string invalid_length(std::size_t n, std::string_view expected) {
    return fmt::format("invalid length {}, expected {}", n, expected);
}

std::string duplicate_field(std::string_view name) { return fmt::format("duplicate field `{}`", name); }

std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }

std::string invalid_value(const Number& n, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", describe_number(n), expected);
}

// For example, (true, 32) gives "i32" and (false, 64) gives "u64", matching the integer codec's
// expected().
std::string integer_name(bool is_signed, std::size_t bits) { return fmt::format("{}{}", is_signed ? 'i' : 'u', bits); }

}  // namespace detail

// Object members are written in stored order, repeated keys included, so a read Value is written
// back with its duplicates.
void Codec<Value>::write(Writer& w, const Value& v) {
    switch (v.kind()) {
    case Value::Kind::Null: w.null(); return;
    case Value::Kind::Bool: w.boolean(*v.if_bool()); return;
    case Value::Kind::Unsigned: w.number(*v.if_unsigned()); return;
    case Value::Kind::Signed: w.number(*v.if_signed()); return;
    case Value::Kind::Float: w.number(*v.if_float()); return;
    case Value::Kind::String: w.string(*v.if_string()); return;
    case Value::Kind::Array:
        w.begin_array();
        for (const Value& item : *v.if_array()) write(w, item);
        w.end_array();
        return;
    case Value::Kind::Object:
        w.begin_object();
        for (const Member& m : *v.if_object()) {
            w.key(m.key);
            write(w, m.value);
        }
        w.end_object();
        return;
    }
}

ReadResult<Value> parse_value(std::string_view text) { return from_text<Value>(text); }

// The bytes are viewed as characters without copying, so the span must stay alive for the whole
// parse.
ReadResult<Value> parse_value(std::span<const std::uint8_t> bytes) { return from_text<Value>(as_text(bytes)); }

}  // namespace nimbra::json
