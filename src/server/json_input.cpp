#include "server/json_input.hpp"

#include <set>
#include <vector>

#include <fmt/format.h>

namespace nimbra::server {

tl::expected<Json, std::string> parse_object_body(std::string_view body) {
    int depth = 0;
    bool too_deep = false;
    std::string duplicate;
    std::vector<std::set<std::string>> keys;  // one set per open object

    const Json::parser_callback_t check = [&](int, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start:
            case Json::parse_event_t::array_start:
                if (++depth >= kMaxJsonDepth) too_deep = true;
                if (event == Json::parse_event_t::object_start) keys.emplace_back();
                break;
            case Json::parse_event_t::object_end:
            case Json::parse_event_t::array_end:
                --depth;
                if (event == Json::parse_event_t::object_end && !keys.empty()) keys.pop_back();
                break;
            case Json::parse_event_t::key:
                if (!keys.empty() && parsed.is_string() &&
                    !keys.back().insert(parsed.get_ref<const std::string&>()).second &&
                    duplicate.empty())
                    duplicate = parsed.get<std::string>();
                break;
            case Json::parse_event_t::value:
                break;
        }
        // Dropping values once the body is refused keeps a hostile body from costing memory.
        return !too_deep && duplicate.empty();
    };

    Json value = Json::parse(body.begin(), body.end(), check, /*allow_exceptions=*/false);
    if (too_deep) return tl::unexpected(std::string("JSON nested too deeply"));
    if (!duplicate.empty())
        return tl::unexpected(fmt::format("duplicate field `{}`", duplicate.substr(0, 64)));
    if (value.is_discarded()) return tl::unexpected(std::string("invalid JSON"));
    if (!value.is_object()) return tl::unexpected(std::string("expected a JSON object"));
    return value;
}

namespace {

tl::expected<const Json*, std::string> member(const Json& obj, std::string_view key) {
    auto it = obj.find(key);
    if (it == obj.end()) return tl::unexpected(fmt::format("missing field `{}`", key));
    return &*it;
}

}  // namespace

tl::expected<std::string, std::string> string_member(const Json& obj, std::string_view key) {
    auto m = member(obj, key);
    if (!m) return tl::unexpected(m.error());
    if (!(*m)->is_string())
        return tl::unexpected(fmt::format("invalid type for `{}`: expected a string", key));
    return (*m)->get<std::string>();
}

tl::expected<const Json*, std::string> array_member(const Json& obj, std::string_view key) {
    auto m = member(obj, key);
    if (!m) return tl::unexpected(m.error());
    if (!(*m)->is_array())
        return tl::unexpected(fmt::format("invalid type for `{}`: expected an array", key));
    return *m;
}

std::string dump_json(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace nimbra::server
