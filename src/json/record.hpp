// Records: a C++ struct declares its JSON fields once, and that one declaration drives reading
// (from text or from a json::Value) and writing (compact or pretty).
//
//   template <> struct json::Record<Point> {
//       static constexpr std::string_view name = "Point";
//       static constexpr auto fields = std::tuple{json::field("x", &Point::x), json::field("y", &Point::y)};
//   };
//
// Reading a record accepts a JSON object (keys in any order, exact byte match; undeclared keys
// skipped with their values; a repeated field is "duplicate field `x`"; a missing one is "missing
// field `x`" unless it is a std::optional or declared Missing::Default) or a JSON array with one
// element per field in declaration order ("invalid length N, expected struct Point with 2
// elements" when it ends early, where N is the first missing position not declared
// Missing::Default). A record declared Form::Tuple is an array only ("a tuple of size N").
// Writing puts every field in declaration order; an absent optional is null unless the field is
// declared Absent::Omit.
//
// Field types: std::string, bool, the fixed-width integers (range-checked: "invalid value:
// integer `-1`, expected u64"), double, std::optional, std::vector, sets and maps keyed by
// std::string (a repeated map key keeps the later entry), json::Value, other records. Add a type
// by specializing json::Codec (see uuid_codec.hpp, free_value.hpp).
//
// Sections: declarations, codecs of plain types, containers, records, entry points.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "json/source.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace nimbra::json {

// ---- declarations ------------------------------------------------------------------------------

// A reading result: the value, or the reader's error text.
template <typename T>
using ReadResult = tl::expected<T, std::string>;

// What a missing key (object form) or a missing element (array form) does.
enum class Missing : std::uint8_t { Fails, Default };
// How an absent optional value is written.
enum class Absent : std::uint8_t { Null, Omit };
enum class Form : std::uint8_t { Struct, Tuple };

template <typename C, typename M>
struct Field {
    using Class = C;
    using Type = M;
    std::string_view name;
    M C::*member;
    Missing missing;
    Absent absent;
};

template <typename C, typename M>
constexpr Field<C, M> field(std::string_view name, M C::*member, Missing missing = Missing::Fails,
                            Absent absent = Absent::Null) {
    return Field<C, M>{name, member, missing, absent};
}

// Specialized once per record type (name, fields, optionally form).
template <typename T>
struct Record;

// Specialized once per value type: expected() names it in errors; read(src, out) and
// write(writer, value).
template <typename T, typename = void>
struct Codec;

template <typename T>
concept IsRecord = requires { Record<T>::fields; };

namespace detail {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

std::string invalid_length(std::size_t n, std::string_view expected);
std::string duplicate_field(std::string_view name);
std::string missing_field(std::string_view name);
std::string invalid_value(const Number& n, std::string_view expected);
std::string integer_name(bool is_signed, std::size_t bits);

}  // namespace detail

// ---- codecs of plain types ---------------------------------------------------------------------

template <>
struct Codec<std::string> {
    static std::string expected() { return "a string"; }
    template <typename Src>
    static bool read(Src& s, std::string& out) {
        const Next k = s.peek();
        if (k == Next::String) return s.read_string(out);
        return s.invalid_type(k, expected());
    }
    static void write(Writer& w, const std::string& v) { w.string(v); }
};

template <>
struct Codec<bool> {
    static std::string expected() { return "a boolean"; }
    template <typename Src>
    static bool read(Src& s, bool& out) {
        const Next k = s.peek();
        if (k == Next::Bool) return s.read_bool(out);
        return s.invalid_type(k, expected());
    }
    static void write(Writer& w, bool v) { w.boolean(v); }
};

template <typename T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>>> {
    static std::string expected() { return detail::integer_name(std::is_signed_v<T>, sizeof(T) * 8); }
    template <typename Src>
    static bool read(Src& s, T& out) {
        const Next k = s.peek();
        if (k != Next::Number) return s.invalid_type(k, expected());
        Number n;
        if (!s.read_number(n)) return false;
        using L = std::numeric_limits<T>;
        switch (n.kind) {
        case Number::Kind::Unsigned:
            if (n.u <= static_cast<std::uint64_t>(L::max())) {
                out = static_cast<T>(n.u);
                return true;
            }
            break;
        case Number::Kind::Signed:
            if constexpr (std::is_signed_v<T>) {
                if (n.i >= static_cast<std::int64_t>(L::min())) {
                    out = static_cast<T>(n.i);
                    return true;
                }
            }
            break;
        case Number::Kind::Float:
            return s.fail("invalid type: " + describe_number(n) + ", expected " + expected());
        }
        return s.fail(detail::invalid_value(n, expected()));
    }
    static void write(Writer& w, T v) {
        if constexpr (std::is_signed_v<T>) w.number(static_cast<std::int64_t>(v));
        else w.number(static_cast<std::uint64_t>(v));
    }
};

template <>
struct Codec<double> {
    static std::string expected() { return "f64"; }
    template <typename Src>
    static bool read(Src& s, double& out) {
        const Next k = s.peek();
        if (k != Next::Number) return s.invalid_type(k, expected());
        Number n;
        if (!s.read_number(n)) return false;
        out = n.kind == Number::Kind::Unsigned ? static_cast<double>(n.u)
              : n.kind == Number::Kind::Signed ? static_cast<double>(n.i)
                                               : n.f;
        return true;
    }
    static void write(Writer& w, double v) { w.number(v); }
};

// Any JSON value, kept as it was written (repeated object keys included).
template <>
struct Codec<Value> {
    static std::string expected() { return "any valid JSON value"; }
    template <typename Src>
    static bool read(Src& s, Value& out) {
        switch (s.peek()) {
        case Next::Null:
            out = Value();
            return s.read_null();
        case Next::Bool: {
            bool b = false;
            if (!s.read_bool(b)) return false;
            out = Value(b);
            return true;
        }
        case Next::Number: {
            Number n;
            if (!s.read_number(n)) return false;
            if (n.kind == Number::Kind::Unsigned) out = Value(n.u);
            else if (n.kind == Number::Kind::Signed) out = Value(n.i);
            else out = Value(n.f);
            return true;
        }
        case Next::String: {
            std::string text;
            if (!s.read_string(text)) return false;
            out = Value(std::move(text));
            return true;
        }
        case Next::Array: {
            typename Src::Cursor c;
            if (!s.enter_array(c)) return false;
            Value::Array items;
            bool has = false;
            while (s.next_element(c, has) && has) {
                items.emplace_back();
                if (!read(s, items.back())) return false;
            }
            if (s.failed()) return false;
            out = Value(std::move(items));
            return true;
        }
        case Next::Object: {
            typename Src::Cursor c;
            if (!s.enter_object(c)) return false;
            Value::Object members;
            std::string_view key;
            bool has = false;
            while (s.next_key(c, key, has) && has) {
                members.push_back(Member{std::string(key), Value()});
                if (!read(s, members.back().value)) return false;
            }
            if (s.failed()) return false;
            out = Value(std::move(members));
            return true;
        }
        case Next::Error: break;
        }
        return false;
    }
    static void write(Writer& w, const Value& v);
};

// ---- containers --------------------------------------------------------------------------------

template <typename T>
struct Codec<std::optional<T>> {
    static std::string expected() { return Codec<T>::expected(); }
    template <typename Src>
    static bool read(Src& s, std::optional<T>& out) {
        const Next k = s.peek();
        if (k == Next::Error) return false;
        if (k == Next::Null) {
            out.reset();
            return s.read_null();
        }
        if (!out) out.emplace();
        return Codec<T>::read(s, *out);
    }
    static void write(Writer& w, const std::optional<T>& v) {
        if (v) Codec<T>::write(w, *v);
        else w.null();
    }
};

namespace detail {

// A JSON array into any container with a fitting insert (vector, set).
template <typename Container, typename Src, typename Insert>
bool read_sequence(Src& s, Container& out, Insert insert) {
    using E = typename Container::value_type;
    const Next k = s.peek();
    if (k != Next::Array) return s.invalid_type(k, "a sequence");
    typename Src::Cursor c;
    if (!s.enter_array(c)) return false;
    out.clear();
    bool has = false;
    while (s.next_element(c, has) && has) {
        E item{};
        if (!Codec<E>::read(s, item)) return false;
        insert(out, std::move(item));
    }
    return !s.failed();
}

template <typename Container>
void write_sequence(Writer& w, const Container& items) {
    w.begin_array();
    for (const auto& item : items) Codec<typename Container::value_type>::write(w, item);
    w.end_array();
}

// A JSON object into a map keyed by text; a repeated key keeps the later value.
template <typename Map, typename Src>
bool read_map(Src& s, Map& out) {
    using V = typename Map::mapped_type;
    const Next k = s.peek();
    if (k != Next::Object) return s.invalid_type(k, "a map");
    typename Src::Cursor c;
    if (!s.enter_object(c)) return false;
    out.clear();
    std::string_view key_view;
    bool has = false;
    while (s.next_key(c, key_view, has) && has) {
        std::string key(key_view);  // the view does not outlive the value's read
        V value{};
        if (!Codec<V>::read(s, value)) return false;
        out.insert_or_assign(std::move(key), std::move(value));
    }
    return !s.failed();
}

template <typename Map>
void write_map(Writer& w, const Map& map) {
    w.begin_object();
    for (const auto& [k, v] : map) {
        w.key(k);
        Codec<typename Map::mapped_type>::write(w, v);
    }
    w.end_object();
}

}  // namespace detail

template <typename T, typename A>
struct Codec<std::vector<T, A>> {
    static std::string expected() { return "a sequence"; }
    template <typename Src>
    static bool read(Src& s, std::vector<T, A>& out) {
        return detail::read_sequence(s, out, [](auto& c, T&& v) { c.push_back(std::move(v)); });
    }
    static void write(Writer& w, const std::vector<T, A>& v) { detail::write_sequence(w, v); }
};

// Sets: a repeated element counts once.
template <typename T, typename H, typename E, typename A>
struct Codec<std::unordered_set<T, H, E, A>> {
    static std::string expected() { return "a sequence"; }
    template <typename Src>
    static bool read(Src& s, std::unordered_set<T, H, E, A>& out) {
        return detail::read_sequence(s, out, [](auto& c, T&& v) { c.insert(std::move(v)); });
    }
    static void write(Writer& w, const std::unordered_set<T, H, E, A>& v) { detail::write_sequence(w, v); }
};

template <typename T, typename C, typename A>
struct Codec<std::set<T, C, A>> {
    static std::string expected() { return "a sequence"; }
    template <typename Src>
    static bool read(Src& s, std::set<T, C, A>& out) {
        return detail::read_sequence(s, out, [](auto& c, T&& v) { c.insert(std::move(v)); });
    }
    static void write(Writer& w, const std::set<T, C, A>& v) { detail::write_sequence(w, v); }
};

template <typename V, typename H, typename E, typename A>
struct Codec<std::unordered_map<std::string, V, H, E, A>> {
    using Map = std::unordered_map<std::string, V, H, E, A>;
    static std::string expected() { return "a map"; }
    template <typename Src>
    static bool read(Src& s, Map& out) { return detail::read_map(s, out); }
    static void write(Writer& w, const Map& v) { detail::write_map(w, v); }
};

// An ordered map writes its entries in the byte order of the keys (with the default comparison).
template <typename V, typename C, typename A>
struct Codec<std::map<std::string, V, C, A>> {
    using Map = std::map<std::string, V, C, A>;
    static std::string expected() { return "a map"; }
    template <typename Src>
    static bool read(Src& s, Map& out) { return detail::read_map(s, out); }
    static void write(Writer& w, const Map& v) { detail::write_map(w, v); }
};

// ---- records -----------------------------------------------------------------------------------

template <typename T>
    requires IsRecord<T>
struct Codec<T> {
    using R = Record<T>;
    static constexpr std::size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(R::fields)>>;
    static_assert(count <= 64, "a record has at most 64 fields");

    static constexpr Form form() {
        if constexpr (requires { R::form; }) return R::form;
        else return Form::Struct;
    }

    static std::string expected() {
        if constexpr (form() == Form::Tuple) return "a tuple of size " + std::to_string(count);
        else return "struct " + std::string(R::name);
    }

    template <typename Src>
    static bool read(Src& s, T& out) {
        const Next k = s.peek();
        if (k == Next::Array) return read_array(s, out);
        if (form() == Form::Struct && k == Next::Object) return read_object(s, out);
        return s.invalid_type(k, expected());
    }

    static void write(Writer& w, const T& v) {
        if constexpr (form() == Form::Tuple) {
            w.begin_array();
            std::apply([&](const auto&... f) { (write_value(w, v.*(f.member)), ...); }, R::fields);
            w.end_array();
        } else {
            w.begin_object();
            std::apply([&](const auto&... f) { (write_member(w, f, v), ...); }, R::fields);
            w.end_object();
        }
    }

private:
    static constexpr std::array<std::string_view, count> names() {
        return std::apply([](const auto&... f) { return std::array<std::string_view, count>{f.name...}; },
                          R::fields);
    }

    static int index_of(std::string_view key) {
        static constexpr auto all = names();
        for (std::size_t i = 0; i < count; ++i)
            if (all[i] == key) return static_cast<int>(i);
        return -1;
    }

    static std::string array_expected() {
        if constexpr (form() == Form::Tuple) return expected();
        else
            return "struct " + std::string(R::name) + " with " + std::to_string(count) +
                   (count == 1 ? " element" : " elements");
    }

    template <typename M>
    static void write_value(Writer& w, const M& m) {
        Codec<M>::write(w, m);
    }

    template <typename F>
    static void write_member(Writer& w, const F& f, const T& v) {
        using M = typename F::Type;
        if constexpr (detail::IsOptional<M>::value) {
            if (f.absent == Absent::Omit && !(v.*(f.member))) return;
        }
        w.key(f.name);
        Codec<M>::write(w, v.*(f.member));
    }

    template <std::size_t I, typename Src>
    static bool read_field(Src& s, T& out) {
        const auto& f = std::get<I>(R::fields);
        return Codec<typename std::remove_cvref_t<decltype(f)>::Type>::read(s, out.*(f.member));
    }

    template <typename Src>
    static bool read_field_at(std::size_t index, Src& s, T& out) {
        return [&]<std::size_t... I>(std::index_sequence<I...>) {
            bool ok = false;
            (void)((index == I ? (ok = read_field<I>(s, out), true) : false) || ...);
            return ok;
        }(std::make_index_sequence<count>{});
    }

    // A missing field: its default, when it may be missing; otherwise false.
    template <typename F>
    static bool default_missing(const F& f, T& out, bool object_form) {
        using M = typename F::Type;
        const bool may_be_missing =
            f.missing == Missing::Default || (object_form && detail::IsOptional<M>::value);
        if (!may_be_missing) return false;
        out.*(f.member) = M{};
        return true;
    }

    template <typename Src>
    static bool read_object(Src& s, T& out) {
        typename Src::Cursor c;
        if (!s.enter_object(c)) return false;
        std::uint64_t seen = 0;
        std::string_view key;
        bool has = false;
        while (s.next_key(c, key, has) && has) {
            const int index = index_of(key);
            if (index < 0) {
                if (!s.skip()) return false;
                continue;
            }
            const auto bit = std::uint64_t{1} << index;
            if (seen & bit) return s.fail(detail::duplicate_field(names()[static_cast<std::size_t>(index)]));
            seen |= bit;
            if (!read_field_at(static_cast<std::size_t>(index), s, out)) return false;
        }
        if (s.failed()) return false;
        return [&]<std::size_t... I>(std::index_sequence<I...>) {
            std::string_view missing;
            const bool all = ((((seen >> I) & 1) != 0 || default_missing(std::get<I>(R::fields), out, true) ||
                               (missing = std::get<I>(R::fields).name, false)) &&
                              ...);
            return all || s.fail(detail::missing_field(missing));
        }(std::make_index_sequence<count>{});
    }

    template <typename Src>
    static bool read_array(Src& s, T& out) {
        typename Src::Cursor c;
        if (!s.enter_array(c)) return false;
        const bool all = [&]<std::size_t... I>(std::index_sequence<I...>) {
            return (read_element<I>(s, c, out) && ...);
        }(std::make_index_sequence<count>{});
        return all && s.finish_array(c, count);
    }

    template <std::size_t I, typename Src>
    static bool read_element(Src& s, typename Src::Cursor& c, T& out) {
        bool has = false;
        if (!s.next_element(c, has)) return false;
        if (has) return read_field<I>(s, out);
        if (default_missing(std::get<I>(R::fields), out, false)) return true;
        return s.fail(detail::invalid_length(I, array_expected()));
    }
};

// ---- entry points ------------------------------------------------------------------------------

[[nodiscard]] inline std::string_view as_text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// from_text: the whole of `text` as one T, with only JSON white space around it; errors end in
// " at line L column C".
template <typename T>
[[nodiscard]] ReadResult<T> from_text(std::string_view text) {
    TextSource s(text);
    T out{};
    if (!Codec<T>::read(s, out) || !s.finish_document()) return tl::unexpected(s.error());
    return out;
}

template <typename T>
[[nodiscard]] ReadResult<T> from_text(std::span<const std::uint8_t> bytes) {
    return from_text<T>(as_text(bytes));
}

// from_value: a T from a value of a reply already parsed; errors carry no position.
template <typename T>
[[nodiscard]] ReadResult<T> from_value(const Value& value) {
    ValueSource s(value);
    T out{};
    if (!Codec<T>::read(s, out)) return tl::unexpected(s.error());
    return out;
}

// parse_value: the whole of `text` as one JSON value by the same strict rules.
[[nodiscard]] ReadResult<Value> parse_value(std::string_view text);
[[nodiscard]] ReadResult<Value> parse_value(std::span<const std::uint8_t> bytes);

template <typename T>
[[nodiscard]] std::string to_compact(const T& value) {
    Writer w;
    Codec<T>::write(w, value);
    return w.take();
}

template <typename T>
[[nodiscard]] std::string to_pretty(const T& value, std::string_view indent) {
    Writer w(indent);
    Codec<T>::write(w, value);
    return w.take();
}

}  // namespace nimbra::json
