// Arbitrary bytes into parse_object_body and the member readers. A body that reads must write
// back to JSON text that reads again to an equal value; nothing may throw, crash or read out of
// bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/json_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nimbra::server;
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    auto obj = parse_object_body(body);
    if (!obj) return 0;
    if (!obj->is_object()) std::abort();
    for (const auto& [key, value] : obj->items()) {
        (void)value;
        (void)string_member(*obj, key);
        (void)array_member(*obj, key);
    }
    (void)string_member(*obj, "blob");
    (void)array_member(*obj, "envelopes");
    const std::string text = dump_json(*obj);
    auto back = parse_object_body(text);
    if (!back || *back != *obj) std::abort();
    return 0;
}
