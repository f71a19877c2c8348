// Arbitrary bytes into the body readers. Every reader judges a body's form alike; a body they
// take is one JSON object by a general parser's reading too, with the same string members;
// nothing may throw, crash or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/json_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nimbra::server;
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    constexpr std::size_t kMax = 8;
    const auto form = string_fields(body, {});
    const auto fields = string_fields(body, {"blob", "recipient_device_id"});
    std::size_t entries = 0;
    const auto list = read_list_body(body, "envelopes", kMax, [&](BodyReader& r, std::size_t) {
        ++entries;
        r.skip();
    });
    if (entries > kMax) std::abort();
    if (!form) {
        // The list reader may stop at its limit before it reaches the problem.
        if (fields || fields.error() != form.error() || list) std::abort();
        return 0;
    }
    const Json parsed = Json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_object()) std::abort();
    if (fields) {
        if (parsed.value("blob", Json()) != (*fields)[0]) std::abort();
        if (parsed.value("recipient_device_id", Json()) != (*fields)[1]) std::abort();
    }
    if (list && (!parsed.contains("envelopes") || parsed["envelopes"].size() != entries)) std::abort();
    return 0;
}
