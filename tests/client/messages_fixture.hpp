// What the send and inbox tests share: a client enrolled by hand against the scripted server, an
// event log, peer devices with real libolm accounts, and the JSON the server would answer with.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/api_client.hpp"
#include "client/messages.hpp"
#include "crypto/base64.hpp"
#include "crypto/envelope.hpp"
#include "crypto/identity.hpp"
#include "crypto/olm_pair.hpp"
#include "support/scripted_server.hpp"

namespace nimbra::test_support {

using Json = nlohmann::json;

inline Uuid fresh_uuid() {
    auto id = Uuid::new_v4();
    if (!id) std::abort();
    return *id;
}

// A client whose login and enrolment are taken as done: ids and token set by hand.
inline ApiClient enrolled_client(std::string_view base_url, Uuid user, Uuid device,
                                 std::uint8_t profile = 0) {
    auto client = new_client(base_url, profile);
    if (!client) std::abort();
    client->state().username = "alice";
    client->state().user_id = user;
    client->state().device_id = device;
    client->state().device_token = "tok";
    return std::move(*client);
}

// Collects every event the client emits, in order.
class EventLog {
  public:
    [[nodiscard]] ClientEventSink sink() {
        return [events = events_](ClientEvent e) { events->push_back(std::move(e)); };
    }
    [[nodiscard]] const std::vector<ClientEvent>& events() const { return *events_; }
    [[nodiscard]] std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : *events_) out.emplace_back(e.name());
        return out;
    }
    void clear() { events_->clear(); }

  private:
    std::shared_ptr<std::vector<ClientEvent>> events_ =
        std::make_shared<std::vector<ClientEvent>>();
};

inline std::vector<std::string> names(std::initializer_list<const char*> list) {
    return {list.begin(), list.end()};
}

// ---- server replies ----------------------------------------------------------------------------

inline Json device_entry(const Device& d, std::string_view name = "PC") {
    const auto keys = d.account.identity_keys();
    return Json{{"device_id", d.id_text()},
                {"name", name},
                {"ed25519", keys.ed25519},
                {"curve25519", keys.curve25519}};
}

// GET "/v1/users/" + name.
inline std::string user_reply(const Uuid& user, const std::vector<const Device*>& devices) {
    Json list = Json::array();
    for (const auto* d : devices) list.push_back(device_entry(*d));
    return Json{{"user_id", user.to_string()}, {"devices", list}}.dump();
}

inline Json claimed_json(const ClaimedKeys& k) {
    return Json{{"device_id", k.device_id.to_string()},
                {"ed25519", k.ed25519},
                {"curve25519", k.curve25519},
                {"one_time_key", k.one_time_key},
                {"key_id", k.key_id},
                {"used_fallback", k.used_fallback},
                {"signature", k.signature}};
}

// GET "/v1/keys/bundle/" + user id: one freshly claimed one-time key per device.
inline std::string bundle_reply(const std::vector<Device*>& devices) {
    Json list = Json::array();
    for (auto* d : devices) list.push_back(claimed_json(claim_one_time_key(*d)));
    return Json{{"devices", list}}.dump();
}

// The bundle of the client's own account, as the server would hand it to anyone.
inline ClaimedKeys claim_client_key(ApiClient& client, const Uuid& device) {
    const auto keys = signed_one_time_keys(client.account(), 1);
    if (!keys || keys->empty()) std::abort();
    const auto identity = client.account().identity_keys();
    return ClaimedKeys{device,
                       identity.ed25519,
                       identity.curve25519,
                       keys->front().key,
                       keys->front().key_id,
                       false,
                       keys->front().signature};
}

// ---- envelopes ---------------------------------------------------------------------------------

inline std::span<const std::uint8_t> bytes_of_text(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// An envelope from `from` to `to`; `from` needs a session to `to`.
inline std::vector<std::uint8_t> seal_for(Device& from, const Uuid& to, std::string_view plaintext,
                                          EnvelopeKind kind = EnvelopeKind::Text,
                                          std::uint8_t profile = 0) {
    auto sealed = seal_envelope(from.sessions, profile, kind, ConversationId{}, from.id, to, 1,
                                1700000000000, bytes_of(plaintext));
    if (!sealed) std::abort();
    return std::move(sealed->bytes);
}

inline Json queued_json(std::string_view message_id, const Uuid& sender, std::string_view curve,
                        std::string_view username, std::string_view blob) {
    return Json{{"queue_id", 1},
                {"message_id", message_id},
                {"sender_device_id", sender.to_string()},
                {"sender_curve25519", curve},
                {"sender_username", username},
                {"blob", blob},
                {"queued_at", 1700000000000}};
}

inline std::string inbox_reply(const std::vector<Json>& envelopes) {
    return Json{{"envelopes", envelopes}}.dump();
}

inline std::string padded(const std::vector<std::uint8_t>& bytes) {
    return base64_encode(bytes, Padding::Padded);
}

// ---- record tables -----------------------------------------------------------------------------

// Reads each case's `json` with `read`: a case with an empty `error` must read (and `check` sees
// the records); any other must fail with exactly that text.
template <typename Cases, typename Read, typename Check>
void expect_readings(const Cases& cases, Read read, Check check) {
    for (const auto& c : cases) {
        auto value = json::parse_value(c.json);
        ASSERT_TRUE(value) << c.json;
        auto records = read(*value);
        if (c.error.empty()) {
            ASSERT_TRUE(records) << c.json << ": " << records.error();
            check(c, *records);
        } else {
            ASSERT_FALSE(records) << c.json;
            EXPECT_EQ(records.error(), c.error) << c.json;
        }
    }
}

}  // namespace nimbra::test_support
