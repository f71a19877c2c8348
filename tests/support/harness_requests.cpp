// The harness's requests and test devices, spoken over Harness::send: shared by the in-process
// harness (server_harness.cpp) and the Windows one, which talks to a Linux server.
#include <array>

#include <gtest/gtest.h>

#include "crypto/base64.hpp"
#include "server_harness.hpp"

namespace nimbra::server::testing {

// Looks the name up in `headers` and returns an empty string when it is absent, so a missing
// header and an empty one read the same.
std::string Reply::header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

// A failed random fill only marks the test as failed; the text is still encoded and returned.
std::string random_key_text(bool padded) {
    std::array<std::uint8_t, 32> bytes{};
    EXPECT_TRUE(fill_random(bytes));
    return base64_encode(bytes, padded ? Padding::Padded : Padding::Unpadded);
}

std::string sign_text(const Ed25519KeyPair& identity, std::string_view text, bool padded) {
    auto sig = ed25519_sign(identity.secret_key,
                            std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    // A failed signature marks the test as failed.
    EXPECT_TRUE(sig.has_value());
    return base64_encode(*sig, padded ? Padding::Padded : Padding::Unpadded);
}

// The key id is `id` as 8 big-endian bytes, base64-encoded. The signature covers "otk:" + key id
// text + ":" + key text, so all three use the same padding choice.
Json signed_one_time_key(const TestDevice& device, std::uint64_t id, bool padded) {
    std::array<std::uint8_t, 8> be{};
    // Byte i takes bits 56-8i up; for id 1, bytes 0 to 6 are zero and byte 7 is 1.
    for (int i = 0; i < 8; ++i) be[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(id >> (56 - 8 * i));
    const std::string key_id = base64_encode(be, padded ? Padding::Padded : Padding::Unpadded);
    const std::string key = random_key_text(padded);
    return Json::array({key_id, key, sign_text(*device.identity, "otk:" + key_id + ":" + key, padded)});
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

// Steps run in order: optional registration with a fresh invite, login for the user id and account
// token, a new Ed25519 identity, then device registration with the fallback key signed as "fbk:" +
// key. Failed steps only mark the test as failed, and missing reply fields leave empty strings.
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
    // The device is created with the login's account token, not a device token; the returned
    // device token is what later calls use.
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

// Uploads keys with ids first_id to first_id + n - 1 in one PUT, and returns them so tests can
// compare what the server hands out; n of 0 or less uploads an empty list.
std::vector<Json> Harness::upload_keys(const TestDevice& device, std::uint64_t first_id, int n) {
    std::vector<Json> keys;
    for (int i = 0; i < n; ++i) keys.push_back(signed_one_time_key(device, first_id + static_cast<std::uint64_t>(i)));
    auto r = put("/v1/keys/otk", {{"keys", keys}}, device.token);
    EXPECT_EQ(r.status, 200) << r.body;
    return keys;
}

// Posts a single envelope carrying `content` in padded base64. It returns the first message id, or
// an empty string when the reply is not an object with "message_ids".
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
