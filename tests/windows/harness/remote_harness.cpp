/*
 * Implements the Windows server harness over HTTP to a broker on loopback. The constructor asks
 * the broker to start a server and keeps its id and port. Test requests then go straight to that
 * port, while admin actions (invite, revoke, stop) go to the broker under the server's id. Broker
 * replies arrive as JSON, or as null on any failure, and the destructor stops the server through
 * the broker.
 */
#include <cstdlib>
#include <stdexcept>

#include <gtest/gtest.h>

#include "server_harness.hpp"

namespace nimbra::server::testing {
namespace {

std::string broker_url() {
    const char* port = std::getenv("NIMBRA_TEST_BROKER");
    if (port == nullptr || *port == '\0')
        throw std::runtime_error("NIMBRA_TEST_BROKER names no server broker (scripts/win-test.sh starts one)");
    // The variable holds only a port, so the broker is always reached on 127.0.0.1.
    return std::string("http://127.0.0.1:") + port;
}

Json post_json(HttpClient& client, const std::string& url, const Json& body) {
    HttpRequest request{HttpMethod::Post, url, {}, std::nullopt};
    request.json_body(body.dump());
    auto reply = client.send(request);
    // A transport failure or any status but 200 yields null, so callers test is_object rather than
    // catching.
    if (!reply || reply->status != 200) return nullptr;
    // Parsing without exceptions marks bad JSON as discarded, which is turned into null below.
    Json json = Json::parse(reply->body, nullptr, false);
    return json.is_discarded() ? Json(nullptr) : json;
}

}  // namespace

ServerOptions test_options() { return {}; }

Harness::Harness(ServerOptions options) {
    const Json started =
        post_json(client_, broker_url() + "/servers", {{"attachment_limit", options.attachment_limit}});
    if (!started.is_object() || !started.contains("port"))
        throw std::runtime_error("the server broker started no server");
    id_ = started.at("id").get<std::string>();
    port_ = started.at("port").get<int>();
}

Harness::~Harness() { (void)ask_broker("stop", Json::object()); }

Json Harness::ask_broker(const std::string& verb, const Json& body) {
    return post_json(client_, broker_url() + "/servers/" + id_ + "/" + verb, body);
}

Reply Harness::send(const std::string& method, const std::string& path, const std::string& body,
                    const std::string& token, const std::string& content_type) {
    // Any method other than GET or PUT is sent as POST; the expectation below fails the test but
    // still sends it.
    const HttpMethod m = method == "GET" ? HttpMethod::Get : method == "PUT" ? HttpMethod::Put : HttpMethod::Post;
    EXPECT_TRUE(method == "GET" || method == "POST" || method == "PUT") << method;
    HttpRequest request{m, "http://127.0.0.1:" + std::to_string(port_) + path, {}, std::nullopt};
    if (!token.empty()) request.header("Authorization", "Bearer " + token);
    if (m != HttpMethod::Get) {
        request.body = body;
        request.header("Content-Type", content_type);
    }
    Reply out;
    auto r = client_.send(request);
    // A transport failure returns status 0 with empty body and null JSON.
    if (!r) return out;
    out.status = r->status;
    out.body = r->body;
    for (const auto& h : r->headers) out.headers.emplace(h.name, h.value);
    out.json = Json::parse(r->body, nullptr, false);
    if (out.json.is_discarded()) out.json = nullptr;
    return out;
}

std::string Harness::invite(int uses) {
    const Json reply = ask_broker("invite", {{"uses", uses}});
    EXPECT_TRUE(reply.is_object() && reply.contains("code"));
    return reply.is_object() ? reply.value("code", "") : "";
}

bool RemoteStore::revoke_device(const Uuid& device, std::int64_t) {
    // The timestamp is unused; success only means the broker answered with an object.
    return harness_.ask_broker("revoke", {{"device_id", device.to_string()}}).is_object();
}

}  // namespace nimbra::server::testing
