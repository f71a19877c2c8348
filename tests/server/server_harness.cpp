#include "server_harness.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "crypto/base64.hpp"
#include "server/cli.hpp"
#include "server/sqlite_store.hpp"

namespace nimbra::server::testing {

ServerOptions test_options() {
    ServerOptions o;
    o.host = "127.0.0.1";
    o.port = 0;
    o.password_cost = PasswordCost::Minimal;
    o.login_limit = RatePolicy{0, 0};
    o.register_limit = RatePolicy{0, 0};
    o.attachment_limit = 64 * 1024;
    o.threads = 16;
    o.log = [](std::string_view) {};
    return o;
}

std::string Reply::header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

std::string random_key_text(bool padded) {
    std::array<std::uint8_t, 32> bytes{};
    EXPECT_TRUE(fill_random(bytes));
    return base64_encode(bytes, padded ? Padding::Padded : Padding::Unpadded);
}

std::string sign_text(const Ed25519KeyPair& identity, std::string_view text, bool padded) {
    auto sig = ed25519_sign(identity.secret_key,
                            std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    EXPECT_TRUE(sig.has_value());
    return base64_encode(*sig, padded ? Padding::Padded : Padding::Unpadded);
}

Json signed_one_time_key(const TestDevice& device, std::uint64_t id, bool padded) {
    std::array<std::uint8_t, 8> be{};
    for (int i = 0; i < 8; ++i) be[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(id >> (56 - 8 * i));
    const std::string key_id = base64_encode(be, padded ? Padding::Padded : Padding::Unpadded);
    const std::string key = random_key_text(padded);
    return Json::array({key_id, key, sign_text(*device.identity, "otk:" + key_id + ":" + key, padded)});
}

TempFolder::TempFolder() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "nimbra-server-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempFolder::~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

Harness::Harness(ServerOptions options, std::string database)
    : options_(std::move(options)), database_(std::move(database)) {
    start();
}

Harness::~Harness() { stop(); }

void Harness::start() {
    auto store = open_sqlite_store(database_);
    if (!store) throw std::runtime_error(store.error());
    auto server = MessageServer::start(std::move(*store), options_);
    if (!server) throw std::runtime_error(server.error());
    server_ = std::move(*server);
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
    // Paths are encoded by the tests themselves, as the messenger encodes them.
    client_->set_url_encode(false);
    client_->set_read_timeout(30);
}

void Harness::stop() {
    client_.reset();
    if (server_) server_->stop();
    server_.reset();
}

void Harness::restart() {
    stop();
    start();
}

Reply Harness::send(const std::string& method, const std::string& path, const std::string& body,
                    const std::string& token, const std::string& content_type) {
    httplib::Headers headers;
    if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
    auto r = method == "GET"    ? client_->Get(path.c_str(), headers)
             : method == "POST" ? client_->Post(path.c_str(), headers, body, content_type.c_str())
             : method == "PUT"  ? client_->Put(path.c_str(), headers, body, content_type.c_str())
                                : client_->Delete(path.c_str(), headers, body, content_type.c_str());
    Reply out;
    if (!r) return out;
    out.status = r->status;
    out.body = r->body;
    out.headers = r->headers;
    out.json = Json::parse(r->body, nullptr, false);
    if (out.json.is_discarded()) out.json = nullptr;
    return out;
}

Reply Harness::get(const std::string& path, const std::string& token) {
    return send("GET", path, "", token);
}
Reply Harness::post(const std::string& path, const Json& body, const std::string& token) {
    return send("POST", path, body.dump(), token);
}
Reply Harness::put(const std::string& path, const Json& body, const std::string& token) {
    return send("PUT", path, body.dump(), token);
}

std::string Harness::invite(int uses) {
    auto code = create_invitation(server_->store(), uses, 0);
    EXPECT_TRUE(code.has_value());
    return code.value_or("");
}

TestDevice Harness::enroll(const std::string& username, const std::string& device_name,
                           bool register_first) {
    TestDevice d;
    d.username = username;
    d.password = "password-of-" + username;
    if (register_first) {
        auto r = post("/v1/register",
                      {{"invite", invite()}, {"username", username}, {"password", d.password}});
        EXPECT_EQ(r.status, 200) << r.body;
    }
    auto login = post("/v1/login", {{"username", username}, {"password", d.password}});
    EXPECT_EQ(login.status, 200) << login.body;
    d.user_id = login.json.value("user_id", "");
    auto kp = ed25519_keypair();
    EXPECT_TRUE(kp.has_value());
    d.identity = std::make_shared<Ed25519KeyPair>(std::move(*kp));
    d.ed25519 = base64_encode(d.identity->public_key, Padding::Unpadded);
    d.curve25519 = random_key_text();
    d.fallback_key = random_key_text();
    d.fallback_sig = sign_text(*d.identity, "fbk:" + d.fallback_key);
    auto dev = post("/v1/devices", {{"account_token", login.json.value("account_token", "")},
                                    {"curve25519", d.curve25519},
                                    {"ed25519", d.ed25519},
                                    {"fallback_key", d.fallback_key},
                                    {"fallback_sig", d.fallback_sig},
                                    {"name", device_name}});
    EXPECT_EQ(dev.status, 200) << dev.body;
    d.device_id = dev.json.value("device_id", "");
    d.token = dev.json.value("device_token", "");
    return d;
}

std::vector<Json> Harness::upload_keys(const TestDevice& device, std::uint64_t first_id, int n) {
    std::vector<Json> keys;
    for (int i = 0; i < n; ++i) keys.push_back(signed_one_time_key(device, first_id + static_cast<std::uint64_t>(i)));
    auto r = put("/v1/keys/otk", {{"keys", keys}}, device.token);
    EXPECT_EQ(r.status, 200) << r.body;
    return keys;
}

std::string Harness::send_envelope(const TestDevice& from, const TestDevice& to,
                                   const std::string& content) {
    auto r = post("/v1/messages",
                  {{"envelopes", Json::array({{{"blob", base64_encode(content, Padding::Padded)},
                                               {"recipient_device_id", to.device_id}}})}},
                  from.token);
    EXPECT_EQ(r.status, 200) << r.body;
    if (!r.json.is_object() || !r.json.contains("message_ids")) return {};
    return r.json["message_ids"][0].get<std::string>();
}

}  // namespace nimbra::server::testing
