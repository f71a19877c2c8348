// Arbitrary requests into Api::handle on one in-memory store shared by every run. The input
// chooses the method, the path (a route of the table with any tail, or any text), the
// Authorization header (a valid device token, another device's, or any text) and the body. Texts
// "$A", "$B", "$U" and "$I" in the body or tail stand for the first device's id, the second
// device's id, the user's id and a usable invitation code, so that requests get past the id
// checks into the store. Nothing may crash, and a request's status must agree with `lookup`.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <fuzzer/FuzzedDataProvider.h>

#include "crypto/base64.hpp"
#include "crypto/primitives.hpp"
#include "server/api.hpp"
#include "server/json_input.hpp"
#include "server/sqlite_store.hpp"
#include "server/tokens.hpp"

namespace {

using namespace nimbra;
using namespace nimbra::server;

struct Device {
    std::string id;
    std::string token;
};

struct World {
    std::unique_ptr<Store> store;
    std::unique_ptr<Api> api;
    std::string invite;
    std::string user_id;
    Device a;
    Device b;
};

[[noreturn]] void setup_failed() { std::abort(); }

Json call(Api& api, std::string_view method, std::string_view path, const Json& body,
          const std::string& token = {}) {
    const std::string text = body.is_null() ? std::string() : dump_json(body);
    const ApiRequest r{method, path, token.empty() ? std::string() : "Bearer " + token, text,
                       "127.0.0.1", 0, {}};
    auto reply = api.handle(r);
    if (reply.status != 200) setup_failed();
    return Json::parse(reply.body);
}

Device enroll(World& w, const std::string& password) {
    const Json login = call(*w.api, "POST", "/v1/login",
                            Json{{"username", "fuzz"}, {"password", password}});
    auto id = ed25519_keypair();
    std::array<std::uint8_t, 32> raw{};
    if (!id || !fill_random(raw)) setup_failed();
    const std::string fallback = base64_encode(raw, Padding::Unpadded);
    const std::string signed_text = "fbk:" + fallback;
    auto sig = ed25519_sign(id->secret_key,
                            std::span(reinterpret_cast<const std::uint8_t*>(signed_text.data()),
                                      signed_text.size()));
    if (!sig || !fill_random(raw)) setup_failed();
    const Json d = call(*w.api, "POST", "/v1/devices",
                        Json{{"account_token", login["account_token"]},
                             {"name", "fuzz"},
                             {"ed25519", base64_encode(id->public_key, Padding::Unpadded)},
                             {"curve25519", base64_encode(raw, Padding::Unpadded)},
                             {"fallback_key", fallback},
                             {"fallback_sig", base64_encode(*sig, Padding::Unpadded)}});
    return Device{d["device_id"].get<std::string>(), d["device_token"].get<std::string>()};
}

World& world() {
    static World* w = [] {
        auto* out = new World;
        auto store = open_sqlite_store(":memory:");
        if (!store) setup_failed();
        out->store = std::move(*store);
        ServerOptions o;
        o.password_cost = PasswordCost::Minimal;
        o.login_limit = RatePolicy{0, 0};
        o.register_limit = RatePolicy{0, 0};
        o.attachment_limit = 4096;
        o.json_limit = 64 * 1024;
        o.log = [](std::string_view) {};
        out->api = std::make_unique<Api>(*out->store, o);
        auto code = new_invite_code();
        if (!code || !out->store->add_invite(invite_hash(*code), 1 << 30, 0)) setup_failed();
        out->invite = *code;
        const std::string password = "fuzz-password";
        const Json user = call(*out->api, "POST", "/v1/register",
                               Json{{"invite", *code}, {"username", "fuzz"}, {"password", password}});
        out->user_id = user["user_id"].get<std::string>();
        out->a = enroll(*out, password);
        out->b = enroll(*out, password);
        return out;
    }();
    return *w;
}

std::string expand(std::string text, const World& w) {
    const std::pair<std::string_view, const std::string*> names[] = {
        {"$A", &w.a.id}, {"$B", &w.b.id}, {"$U", &w.user_id}, {"$I", &w.invite}};
    for (const auto& [name, value] : names) {
        for (std::size_t at = text.find(name); at != std::string::npos;
             at = text.find(name, at + value->size()))
            text.replace(at, name.size(), *value);
    }
    return text;
}

// Queues only grow under the fuzzer (it never learns a message id to acknowledge): empty them so
// that a long run keeps a small store.
void drain(World& w) {
    for (const std::string* id : {&w.a.id, &w.b.id}) {
        auto device = Uuid::parse(*id);
        auto queued = w.store->queued_for(*device, 1000);
        if (!queued) continue;
        std::vector<std::string> ids;
        for (const auto& q : *queued) ids.push_back(q.message_id);
        (void)w.store->acknowledge(*device, ids);
    }
}

constexpr std::string_view kMethods[] = {"GET", "POST", "PUT", "DELETE", "PATCH", "HEAD"};
constexpr std::string_view kPaths[] = {
    "/v1/health",     "/v1/register",     "/v1/login",         "/v1/devices",
    "/v1/keys/otk",   "/v1/users",        "/v1/users/",        "/v1/keys/bundle/",
    "/v1/messages",   "/v1/messages/ack", "/v1/attachments",   "/v1/attachments/"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    World& w = world();
    FuzzedDataProvider in(data, size);

    const auto m = in.ConsumeIntegralInRange<std::size_t>(0, std::size(kMethods));
    const std::string method =
        m < std::size(kMethods) ? std::string(kMethods[m]) : in.ConsumeRandomLengthString(8);

    const auto p = in.ConsumeIntegralInRange<std::size_t>(0, std::size(kPaths));
    std::string path = p < std::size(kPaths) ? std::string(kPaths[p]) : std::string();
    path += expand(in.ConsumeRandomLengthString(96), w);

    std::string authorization;
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
        case 0: authorization = "Bearer " + w.a.token; break;
        case 1: authorization = "bearer  " + w.b.token + " "; break;
        case 2: authorization = in.ConsumeRandomLengthString(80); break;
        default: break;
    }
    const std::string remote = in.ConsumeRandomLengthString(16);
    const std::string body = expand(in.ConsumeRemainingBytesAsString(), w);

    // No length announced: quotas are then checked on the body itself.
    const ApiRequest request{method, path, authorization, body, remote, 0, {}};
    const RouteLookup route = w.api->lookup(method, path);
    const ApiResponse reply = w.api->handle(request);

    if (reply.status < 200 || reply.status > 599) std::abort();
    if (route.status != 200 && reply.status != route.status) std::abort();
    if (route.status == 200 && body.size() > route.body_limit && reply.status != 413) std::abort();
    // Every reply except a downloaded attachment is one JSON object.
    if (reply.content_type == "application/json" && !string_fields(reply.body, {})) std::abort();
    if (reply.status == 500) std::abort();  // the in-memory store never fails on its own

    if (reply.status == 200 && method == "POST" && path == "/v1/messages") drain(w);
    return 0;
}
