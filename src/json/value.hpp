// json::Value: a JSON document tree for replies that are read in parts. Unlike general-purpose
// trees it keeps an object's members in their written order, repeated keys included, so a record
// read from it can still refuse a repeated field; a plain member lookup takes the later one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace nimbra::json {

struct Member;

class Value {
public:
    enum class Kind : std::uint8_t { Null, Bool, Unsigned, Signed, Float, String, Array, Object };
    using Array = std::vector<Value>;
    using Object = std::vector<Member>;

    // Defined below Member: the variant's members need it complete.
    Value();
    Value(std::nullptr_t);
    Value(bool b);
    Value(std::uint64_t u);
    // A negative integer; JSON integers from 0 up are Unsigned, as the reader makes them.
    Value(std::int64_t i);
    Value(double f);
    Value(std::string s);
    Value(const char* s);
    Value(Array a);
    Value(Object o);

    [[nodiscard]] Kind kind() const { return static_cast<Kind>(v_.index()); }
    [[nodiscard]] bool is_null() const { return kind() == Kind::Null; }
    [[nodiscard]] bool is_object() const { return kind() == Kind::Object; }
    [[nodiscard]] bool is_array() const { return kind() == Kind::Array; }
    [[nodiscard]] bool is_string() const { return kind() == Kind::String; }

    // Each accessor is nullptr when the value is of another kind.
    [[nodiscard]] const bool* if_bool() const { return std::get_if<bool>(&v_); }
    [[nodiscard]] const std::uint64_t* if_unsigned() const { return std::get_if<std::uint64_t>(&v_); }
    [[nodiscard]] const std::int64_t* if_signed() const { return std::get_if<std::int64_t>(&v_); }
    [[nodiscard]] const double* if_float() const { return std::get_if<double>(&v_); }
    [[nodiscard]] const std::string* if_string() const { return std::get_if<std::string>(&v_); }
    [[nodiscard]] const Array* if_array() const { return std::get_if<Array>(&v_); }
    [[nodiscard]] const Object* if_object() const { return std::get_if<Object>(&v_); }
    [[nodiscard]] Array* if_array() { return std::get_if<Array>(&v_); }
    [[nodiscard]] Object* if_object() { return std::get_if<Object>(&v_); }

    // The value of the last member named `key` (a later key replaces an earlier one, as in a map);
    // nullptr when this is no object or has no such member.
    [[nodiscard]] const Value* find(std::string_view key) const;
    // find(), with a null value standing in for a missing member or a value that is no object.
    [[nodiscard]] const Value& operator[](std::string_view key) const;
    // The member's text, or the empty text when it is missing or not a string: the loose reading
    // that replies use for optional texts.
    [[nodiscard]] std::string string_or_empty(std::string_view key) const;

    friend bool operator==(const Value& a, const Value& b);

private:
    std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> v_;
};

struct Member {
    std::string key;
    Value value;

    friend bool operator==(const Member&, const Member&) = default;
};

inline Value::Value() = default;
inline Value::Value(std::nullptr_t) {}
inline Value::Value(bool b) : v_(b) {}
inline Value::Value(std::uint64_t u) : v_(u) {}
inline Value::Value(std::int64_t i) : v_(i) {}
inline Value::Value(double f) : v_(f) {}
inline Value::Value(std::string s) : v_(std::move(s)) {}
inline Value::Value(const char* s) : v_(std::string(s)) {}
inline Value::Value(Array a) : v_(std::move(a)) {}
inline Value::Value(Object o) : v_(std::move(o)) {}

}  // namespace nimbra::json
