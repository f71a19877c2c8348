// Free-form JSON values held as nlohmann::json (a message payload, an attachment description):
// read by the same strict reader as records, so their limits and errors are the same; an object
// keeps the later of two equal keys. Written with the record writer, so escaping and layout match
// the surrounding record; object keys come out in byte order (nlohmann keeps them sorted).
#pragma once

#include <nlohmann/json.hpp>

#include "json/record.hpp"

namespace nimbra::json {

template <>
struct Codec<nlohmann::json> {
    static std::string expected() { return "any valid JSON value"; }

    template <typename Src>
    static bool read(Src& s, nlohmann::json& out) {
        switch (s.peek()) {
        case Next::Null:
            out = nullptr;
            return s.read_null();
        case Next::Bool: {
            bool b = false;
            if (!s.read_bool(b)) return false;
            out = b;
            return true;
        }
        case Next::Number: {
            Number n;
            if (!s.read_number(n)) return false;
            if (n.kind == Number::Kind::Unsigned) out = n.u;
            else if (n.kind == Number::Kind::Signed) out = n.i;
            else out = n.f;
            return true;
        }
        case Next::String: {
            std::string text;
            if (!s.read_string(text)) return false;
            out = std::move(text);
            return true;
        }
        case Next::Array: {
            typename Src::Cursor c;
            if (!s.enter_array(c)) return false;
            out = nlohmann::json::array();
            bool has = false;
            while (s.next_element(c, has) && has) {
                nlohmann::json item;
                if (!read(s, item)) return false;
                out.push_back(std::move(item));
            }
            return !s.failed();
        }
        case Next::Object: {
            typename Src::Cursor c;
            if (!s.enter_object(c)) return false;
            out = nlohmann::json::object();
            std::string_view key_view;
            bool has = false;
            while (s.next_key(c, key_view, has) && has) {
                std::string key(key_view);
                nlohmann::json item;
                if (!read(s, item)) return false;
                out[std::move(key)] = std::move(item);
            }
            return !s.failed();
        }
        case Next::Error: break;
        }
        return false;
    }

    static void write(Writer& w, const nlohmann::json& v) {
        using T = nlohmann::json::value_t;
        switch (v.type()) {
        case T::boolean: w.boolean(v.get<bool>()); return;
        case T::number_unsigned: w.number(v.get<std::uint64_t>()); return;
        case T::number_integer: w.number(v.get<std::int64_t>()); return;
        case T::number_float: w.number(v.get<double>()); return;
        case T::string: w.string(v.get_ref<const std::string&>()); return;
        case T::array:
            w.begin_array();
            for (const auto& item : v) write(w, item);
            w.end_array();
            return;
        case T::object:
            w.begin_object();
            for (const auto& [k, item] : v.items()) {
                w.key(k);
                write(w, item);
            }
            w.end_object();
            return;
        case T::binary:  // never produced by the reader; no JSON form
        case T::discarded:
        case T::null: w.null(); return;
        }
    }
};

// parse_free_value: the whole of `text` as one free-form value, by the strict rules.
[[nodiscard]] inline ReadResult<nlohmann::json> parse_free_value(std::string_view text) {
    return from_text<nlohmann::json>(text);
}

// to_free_value: a value of a parsed reply as a free-form value (a repeated key keeps the later).
[[nodiscard]] inline nlohmann::json to_free_value(const Value& value) {
    auto v = from_value<nlohmann::json>(value);
    return v ? std::move(*v) : nlohmann::json();
}

}  // namespace nimbra::json
