// The send path against the scripted loopback server, with real libolm accounts on both ends:
// every posted envelope is opened by the device it is addressed to.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "client/api_client.hpp"
#include "client/messages.hpp"
#include "crypto/fingerprint.hpp"
#include "crypto/tifinagh.hpp"
#include "messages_fixture.hpp"

namespace nimbra {
namespace {

using test_support::Delivery;
using test_support::Device;
using test_support::EventLog;
using test_support::Json;
using test_support::make_device;
using test_support::names;
using test_support::RecordedRequest;
using test_support::ScriptedReply;
using test_support::ScriptedServer;

// One envelope of a posted body: the recipient device id text and the blob decoded to bytes.
struct Posted {
    std::string recipient;
    std::vector<std::uint8_t> bytes;
};

// Alice's client is enrolled by hand with alice_device and token "tok". bob1, bob2 and alice2 are
// peers with their own accounts. Each test scripts the replies it needs before calling send_text.
class SendTest : public ::testing::Test {
  public:
    ScriptedServer server;
    Uuid alice = test_support::fresh_uuid();
    Uuid alice_device = test_support::fresh_uuid();
    Uuid bob = test_support::fresh_uuid();
    Device bob1 = make_device();
    Device bob2 = make_device();
    Device alice2 = make_device();
    // Declared after server so base_url exists. The client gets username "alice" and token "tok",
    // which the bearer-header test expects.
    ApiClient client = test_support::enrolled_client(server.base_url(), alice, alice_device);
    EventLog log;

    // Default replies: the POST is accepted with an empty id list, and alice's device list holds
    // only this device, so tests that script only bob's side make no own copies. Tests rely on a
    // later server.on for the same route replacing the earlier reply.
    void SetUp() override {
        client.set_event_sink(log.sink());
        server.on("POST", "/v1/messages", ScriptedReply::json(200, R"({"message_ids":[]})"));
        own_devices(Json::array({own_entry()}));
    }

    // This device's entry carries no keys, and the send leaves it out of the own-copy targets.
    Json own_entry() const {
        return Json{{"device_id", alice_device.to_string()}, {"name", "WINDOWS-PC"}};
    }

    // Answers bob's lookup with his user id and each device's id, name and identity keys.
    void bob_has(const std::vector<const Device*>& devices) {
        server.on("GET", "/v1/users/bob",
                  ScriptedReply::json(200, test_support::user_reply(bob, devices)));
    }
    void own_devices(const Json& list) {
        server.on("GET", "/v1/devices", ScriptedReply::json(200, Json{{"devices", list}}.dump()));
    }
    // bundle_reply claims a fresh one-time key from each device when the reply is scripted, so a
    // test scripts again when it needs new claims.
    void bundles(const Uuid& user, const std::string& reply) {
        server.on("GET", "/v1/keys/bundle/" + user.to_string(), ScriptedReply::json(200, reply));
    }

    [[nodiscard]] std::vector<RecordedRequest> requests_to(std::string_view method,
                                                           std::string_view prefix) const {
        // Recorded requests matching the method and path prefix, in the order received.
        std::vector<RecordedRequest> out;
        for (const auto& r : server.requests())
            if (r.method == method && r.path().starts_with(prefix)) out.push_back(r);
        return out;
    }

    // The envelopes of the last POST, in body order.
    [[nodiscard]] std::vector<Posted> posted() const {
        // Only the last POST counts, so after several sends this shows the latest. A blob must be
        // padded base64, and an undecodable one fails the test and is kept as empty bytes.
        const auto posts = requests_to("POST", "/v1/messages");
        if (posts.empty()) return {};
        std::vector<Posted> out;
        const Json body = Json::parse(posts.back().body);
        for (const auto& item : body.at("envelopes")) {
            auto bytes = base64_decode(item.at("blob").get<std::string>(), Base64Read::PaddedOnly);
            EXPECT_TRUE(bytes.has_value());
            out.push_back(Posted{item.at("recipient_device_id").get<std::string>(),
                                 bytes.value_or(std::vector<std::uint8_t>{})});
        }
        return out;
    }

    // Opens the posted envelope addressed to `device` as that device.
    OpenedEnvelope open_as(Device& device, const std::vector<Posted>& envelopes) {
        // Finds the envelope by exact recipient id text. It is opened with that device's account
        // and sessions and alice's curve25519 key as sender key.
        const auto it = std::find_if(envelopes.begin(), envelopes.end(), [&](const Posted& p) {
            return p.recipient == device.id_text();
        });
        if (it == envelopes.end()) {
            ADD_FAILURE() << "no envelope for " << device.id_text();
            // On a missing or unopenable envelope it records a failure and returns an empty
            // result, so the caller's remaining checks still run.
            return {};
        }
        auto opened = open_envelope(device.account, device.sessions,
                                    client.account().identity_keys().curve25519, it->bytes);
        if (!opened) {
            ADD_FAILURE() << core_error_display(opened.error());
            return {};
        }
        return std::move(*opened);
    }
};

// Copies plaintext bytes into a string for comparison.
std::string text_of(const SecretBytes& b) {
    return std::string(b.span().begin(), b.span().end());
}

TEST_F(SendTest, EveryDeviceOfTheRecipientAndEveryOtherOwnDeviceGetsOneEnvelope) {
    bob_has({&bob1, &bob2});
    bundles(bob, test_support::bundle_reply({&bob1, &bob2}));
    own_devices(Json::array({own_entry(), test_support::device_entry(alice2)}));
    bundles(alice, test_support::bundle_reply({&alice2}));

    // Clock readings taken before and after the call bracket the envelope's timestamp.
    const auto before = unix_time_ms(std::chrono::system_clock::now());
    auto id = client.send_text("bob", "cześć");
    const auto after = unix_time_ms(std::chrono::system_clock::now());
    ASSERT_TRUE(id) << id.error();

    const auto envelopes = posted();
    // Three envelopes: bob's two devices in no fixed order, hence the set, then alice2's own copy
    // last.
    ASSERT_EQ(envelopes.size(), 3u);
    EXPECT_EQ((std::set<std::string>{envelopes[0].recipient, envelopes[1].recipient}),
              (std::set<std::string>{bob1.id_text(), bob2.id_text()}));
    EXPECT_EQ(envelopes[2].recipient, alice2.id_text());

    const std::array<Uuid, 2> members{alice, bob};
    // The conversation id is the fingerprint of the member user ids, and the own copy carries it
    // too.
    const auto conversation = id_set_fingerprint(members);
    for (auto* device : {&bob1, &bob2, &alice2}) {
        const auto opened = open_as(*device, envelopes);
        EXPECT_EQ(text_of(opened.plaintext), R"({"body":"cześć","t":"text"})");
        EXPECT_EQ(opened.kind, device == &alice2 ? EnvelopeKind::OwnCopy : EnvelopeKind::Text);
        EXPECT_EQ(opened.conversation_id, conversation);
        EXPECT_EQ(opened.sender_device_id, alice_device);
        EXPECT_EQ(opened.recipient_device_id, device->id);
        // This is the first message to each device, so the counter is 1. Profile 0 is
        // enrolled_client's default.
        EXPECT_EQ(opened.counter, 1u);
        EXPECT_EQ(opened.profile_index, 0);
        EXPECT_GE(opened.timestamp_ms, before);
        EXPECT_LE(opened.timestamp_ms, after);
    }
    // The result names the first envelope posted.
    EXPECT_TRUE(std::equal(id->begin(), id->end(), envelopes[0].bytes.begin() + 8));
    // The send records the curve key of the own device it claimed.
    EXPECT_EQ(client.state().peer_curve_keys.at(alice2.id_text()), alice2.curve25519());
}

TEST_F(SendTest, EventsComeInOrderWithThePreviewOfTheFirstEnvelope) {
    bob_has({&bob1});
    bundles(bob, test_support::bundle_reply({&bob1}));
    auto id = client.send_text("bob", "hello");
    ASSERT_TRUE(id) << id.error();

    EXPECT_EQ(log.names(), names({"Encrypting", "CiphertextReady", "TifinaghReady", "Transmitting",
                                  "Accepted"}));
    const auto envelopes = posted();
    const auto& bytes = envelopes.at(0).bytes;
    const auto* ready = log.events().at(1).get_if<ClientEvent::CiphertextReady>();
    ASSERT_NE(ready, nullptr);
    const SealPreview& p = ready->preview;
    EXPECT_EQ(p.ciphertext.size(), 47u);
    EXPECT_EQ(p.ciphertext, tail_hex_text(bytes, 16));
    // 48 Tifinagh symbols of three UTF-8 bytes each, from the text of the whole envelope.
    EXPECT_EQ(p.tifinagh, tifinagh_base32(bytes).substr(0, 48 * 3));
    EXPECT_EQ(p.message_id, *id);
    // Size is the byte length of the typed text: "hello" gives 5, not the length of the sealed
    // JSON.
    EXPECT_EQ(p.size, 5u);
    // TifinaghReady carries the same preview as CiphertextReady. Transmitting and Accepted carry
    // the returned id.
    EXPECT_EQ(log.events().at(2), ClientEvent(ClientEvent::TifinaghReady{p}));
    EXPECT_EQ(log.events().at(3), ClientEvent(ClientEvent::Transmitting{*id}));
    EXPECT_EQ(log.events().at(4), ClientEvent(ClientEvent::Accepted{*id}));
}

TEST_F(SendTest, RequestsCarryTheBearerAndTheBodyIsCompactInKeyOrder) {
    bob_has({&bob1});
    bundles(bob, test_support::bundle_reply({&bob1}));
    ASSERT_TRUE(client.send_text("bob", "x"));

    const auto all = server.requests();
    // Exactly four requests in this order: lookup, own list, one claim for bob's user id, then the
    // POST. Alice's list holds only this device, so there is no claim for alice.
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0].method + " " + all[0].path(), "GET /v1/users/bob");
    EXPECT_EQ(all[1].method + " " + all[1].path(), "GET /v1/devices");
    EXPECT_EQ(all[2].method + " " + all[2].path(), "GET /v1/keys/bundle/" + bob.to_string());
    EXPECT_EQ(all[3].method + " " + all[3].path(), "POST /v1/messages");
    // Every request carries the bearer token set in enrolled_client.
    for (const auto& r : all) EXPECT_EQ(r.header("authorization"), "Bearer tok") << r.path();
    EXPECT_EQ(all[3].header("content-type"), "application/json");
    const auto envelopes = posted();
    // The body is compact, keys are sorted (blob before recipient_device_id), and the blob is
    // padded base64.
    EXPECT_EQ(all[3].body, R"({"envelopes":[{"blob":")" +
                               base64_encode(envelopes[0].bytes, Padding::Padded) +
                               R"(","recipient_device_id":")" + bob1.id_text() + R"("}]})");
}

TEST_F(SendTest, CountersRisePerDeviceAndOneClaimServesEveryDeviceOfTheReply) {
    bob_has({&bob1, &bob2});
    bundles(bob, test_support::bundle_reply({&bob1, &bob2}));
    ASSERT_TRUE(client.send_text("bob", "one"));
    // One claim returns keys for both of bob's devices, and both get sessions.
    EXPECT_EQ(requests_to("GET", "/v1/keys/bundle/").size(), 1u);
    EXPECT_TRUE(has_session(client.sessions(), bob1.id_text()));
    EXPECT_TRUE(has_session(client.sessions(), bob2.id_text()));
    for (auto* d : {&bob1, &bob2}) EXPECT_EQ(open_as(*d, posted()).counter, 1u);

    ASSERT_TRUE(client.send_text("bob", "two"));
    // The second send reuses the sessions: there is still one claim request in total.
    EXPECT_EQ(requests_to("GET", "/v1/keys/bundle/").size(), 1u);
    for (auto* d : {&bob1, &bob2}) EXPECT_EQ(open_as(*d, posted()).counter, 2u);
    EXPECT_EQ(client.state().counters.at(bob1.id_text()), 2u);
    EXPECT_EQ(client.state().counters.at(bob2.id_text()), 2u);

    // A third device joins: its counter starts at 1 while the others go on.
    Device bob3 = make_device();
    bob_has({&bob1, &bob2, &bob3});
    // The new claim reply lists only bob3, because bob1 and bob2 already have sessions.
    bundles(bob, test_support::bundle_reply({&bob3}));
    ASSERT_TRUE(client.send_text("bob", "three"));
    EXPECT_EQ(open_as(bob3, posted()).counter, 1u);
    // bob3 starts at 1 while bob1 goes on to 3.
    EXPECT_EQ(open_as(bob1, posted()).counter, 3u);
}

TEST_F(SendTest, OwnTargetsSkipOnlyThisDeviceAndEntriesRevokedByTheValueTrue) {
    Device revoked = make_device(), kept_false = make_device(), kept_string = make_device(),
           kept_plain = make_device();
    bob_has({});
    auto entry = [](const Device& d) { return test_support::device_entry(d); };
    Json list = Json::array(
        {own_entry(), entry(revoked), entry(kept_false), entry(kept_string), entry(kept_plain)});
    // Only a JSON true drops a device. false, the string "true" and a missing field all keep it.
    list[1]["revoked"] = true;
    list[2]["revoked"] = false;
    list[3]["revoked"] = "true";
    own_devices(list);
    bundles(alice, test_support::bundle_reply({&kept_false, &kept_string, &kept_plain}));

    auto id = client.send_text("bob", "note to self");
    ASSERT_TRUE(id) << id.error();
    const auto envelopes = posted();
    std::vector<std::string> recipients;
    for (const auto& e : envelopes) recipients.push_back(e.recipient);
    // Bob has no devices, but the own copies are still posted, in the own list's order.
    EXPECT_EQ(recipients, (std::vector<std::string>{kept_false.id_text(), kept_string.id_text(),
                                                    kept_plain.id_text()}));
    for (auto* d : {&kept_false, &kept_string, &kept_plain})
        EXPECT_EQ(open_as(*d, envelopes).kind, EnvelopeKind::OwnCopy);
    // With no recipient device the preview comes from the first copy.
    EXPECT_TRUE(std::equal(id->begin(), id->end(), envelopes[0].bytes.begin() + 8));
}

TEST_F(SendTest, AClaimThatListsThisDeviceRecordsItAndMakesASessionLikeAnyOther) {
    bob_has({});
    own_devices(Json::array({own_entry(), test_support::device_entry(alice2)}));
    Json claim = Json::parse(test_support::bundle_reply({&alice2}));
    claim["devices"].push_back(
        test_support::claimed_json(test_support::claim_client_key(client, alice_device)));
    bundles(alice, claim.dump());

    ASSERT_TRUE(client.send_text("bob", "x"));
    // A session is made and the curve key recorded for this device like any other. Yet only alice2
    // is posted to, because the own-copy targets leave this device out.
    EXPECT_TRUE(has_session(client.sessions(), alice_device.to_string()));
    EXPECT_EQ(client.state().peer_curve_keys.at(alice_device.to_string()),
              client.account().identity_keys().curve25519);
    EXPECT_EQ(posted().size(), 1u);
}

TEST_F(SendTest, TextIsSealedComposedWhileSizeCountsTheBytesAsTyped) {
    bob_has({&bob1});
    bundles(bob, test_support::bundle_reply({&bob1}));
    const std::string decomposed = "e\xCC\x81 \"q\"\n";  // e + combining acute, quotes, line feed
    ASSERT_TRUE(client.send_text("bob", decomposed));
    // The sealed body holds the composed form, with quotes and the line feed escaped as JSON.
    EXPECT_EQ(text_of(open_as(bob1, posted()).plaintext),
              "{\"body\":\"\xC3\xA9 \\\"q\\\"\\n\",\"t\":\"text\"}");
    const auto* ready = log.events().at(1).get_if<ClientEvent::CiphertextReady>();
    ASSERT_NE(ready, nullptr);
    // Size counts the bytes as passed. The decomposed input is 8 bytes, where the composed text
    // would be 7.
    EXPECT_EQ(ready->preview.size, decomposed.size());
}

TEST_F(SendTest, SendingToOneselfTargetsEveryOwnDeviceThenTheCopies) {
    server.on(
        "GET", "/v1/users/alice",
        ScriptedReply::json(
            200, Json{{"user_id", alice.to_string()},
                      {"devices", Json::array({own_entry(), test_support::device_entry(alice2)})}}
                     .dump()));
    own_devices(Json::array({own_entry(), test_support::device_entry(alice2)}));
    Json claim = Json::parse(test_support::bundle_reply({&alice2}));
    claim["devices"].push_back(
        test_support::claimed_json(test_support::claim_client_key(client, alice_device)));
    bundles(alice, claim.dump());

    ASSERT_TRUE(client.send_text("alice", "memo"));
    const auto envelopes = posted();
    // Both devices from alice's lookup are recipients, this one included, then alice2 gets an own
    // copy last.
    ASSERT_EQ(envelopes.size(), 3u);
    EXPECT_EQ(envelopes[2].recipient, alice2.id_text());
    const std::array<Uuid, 2> self{alice, alice};
    const auto opened = open_as(alice2, {envelopes[2]});
    EXPECT_EQ(opened.kind, EnvelopeKind::OwnCopy);
    // The conversation id is the fingerprint of {alice, alice}.
    EXPECT_EQ(opened.conversation_id, id_set_fingerprint(self));
}

// ---- failures ----------------------------------------------------------------------------------

struct FailureCase {
    const char* name;
    std::function<void(SendTest&)> arrange;
    std::function<std::string(SendTest&)> error;
};

// SendTest's SetUp runs first, so arrange only overrides its default routes.
class SendFailureTest : public SendTest, public ::testing::WithParamInterface<FailureCase> {};

// Every failure before the POST: Encrypting is the only event and nothing is posted.
TEST_P(SendFailureTest, FailsBeforeThePostWithOnlyEncrypting) {
    // Each case runs against a fresh fixture.
    GetParam().arrange(*this);
    auto id = client.send_text("bob", "hi");
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error(), GetParam().error(*this));
    EXPECT_EQ(log.names(), names({"Encrypting"}));
    // No POST is recorded for any of these failures.
    EXPECT_TRUE(requests_to("POST", "/v1/messages").empty());
}

std::string url_of(SendTest& t, std::string_view path) {
    return t.server.base_url() + std::string(path);
}

const FailureCase failure_cases[] = {
    {"NoDevicesAnywhere", [](SendTest& t) { t.bob_has({}); },
     [](SendTest&) { return std::string("recipient has no devices"); }},
    {"ContactLookupFails",
     [](SendTest& t) { t.server.on("GET", "/v1/users/bob", ScriptedReply::empty(404)); },
     [](SendTest& t) {
         // A failed lookup reports the transport's status text with the full url.
         return "HTTP status client error (404 Not Found) for url (" + url_of(t, "/v1/users/bob") +
                ")";
     }},
    {"NotEnrolled",
     [](SendTest& t) {
         t.bob_has({&t.bob1});
         // With bob's lookup scripted, clearing only device_id, token kept, gives "not enrolled".
         t.client.state().device_id.reset();
     },
     [](SendTest&) { return std::string("not enrolled"); }},
    {"OwnDeviceListFails",
     [](SendTest& t) {
         t.bob_has({&t.bob1});
         t.server.on("GET", "/v1/devices", ScriptedReply::empty(500));
     },
     [](SendTest& t) {
         return "HTTP status server error (500 Internal Server Error) for url (" +
                url_of(t, "/v1/devices") + ")";
     }},
    {"OwnDeviceListNotJson",
     [](SendTest& t) {
         t.bob_has({&t.bob1});
         // A 200 reply that is not JSON gives a decoding error without the url.
         t.server.on("GET", "/v1/devices", ScriptedReply::text(200, "devices: none"));
     },
     [](SendTest&) { return std::string("error decoding response body"); }},
    {"ClaimFails",
     [](SendTest& t) {
         t.bob_has({&t.bob1});
         t.server.on("GET", "/v1/keys/bundle/" + t.bob.to_string(), ScriptedReply::empty(503));
     },
     [](SendTest& t) {
         return "HTTP status server error (503 Service Unavailable) for url (" +
                url_of(t, "/v1/keys/bundle/" + t.bob.to_string()) + ")";
     }},
    {"ClaimWithEmptyDevices",
     [](SendTest& t) {
         t.bob_has({&t.bob1});
         // A claim reply with an empty list names the device it could not serve.
         t.bundles(t.bob, R"({"devices":[]})");
     },
     [](SendTest& t) { return "no key bundle for device " + t.bob1.id_text(); }},
    {"ClaimWithoutDevices",
     [](SendTest& t) {
         t.bob_has({&t.bob1});
         // A reply without "devices" reads as null where a list is needed.
         t.bundles(t.bob, R"({"bundles":[]})");
     },
     [](SendTest&) { return std::string("invalid type: null, expected a sequence"); }},
    {"ClaimOfOtherDevicesOnly",
     [](SendTest& t) {
         t.bob_has({&t.bob1});
         // Keys for bob2 cannot serve bob1.
         t.bundles(t.bob, test_support::bundle_reply({&t.bob2}));
     },
     [](SendTest& t) { return "no key bundle for device " + t.bob1.id_text(); }},
    {"ClaimWithABadSignature",
     [](SendTest& t) {
         t.bob_has({&t.bob1});
         Json claim = Json::parse(test_support::bundle_reply({&t.bob1, &t.bob2}));
         // Refused even though bob2 is no target of this send.
         claim["devices"][1]["signature"] = claim["devices"][0]["signature"];
         t.bundles(t.bob, claim.dump());
     },
     [](SendTest&) { return std::string("invalid key or signature in bundle"); }},
    {"NonCanonicalDeviceId",
     [](SendTest& t) {
         // The lookup lists bob1's id in upper case while the claim carries the lower-case text.
         // The claim is then not found, and the error names the upper-case id.
         std::string upper = t.bob1.id_text();
         std::transform(upper.begin(), upper.end(), upper.begin(),
                        [](unsigned char c) { return std::toupper(c); });
         Json user = Json::parse(test_support::user_reply(t.bob, {&t.bob1}));
         user["devices"][0]["device_id"] = upper;
         t.server.on("GET", "/v1/users/bob", ScriptedReply::json(200, user.dump()));
         t.bundles(t.bob, test_support::bundle_reply({&t.bob1}));
     },
     [](SendTest& t) {
         std::string upper = t.bob1.id_text();
         std::transform(upper.begin(), upper.end(), upper.begin(),
                        [](unsigned char c) { return std::toupper(c); });
         return "no key bundle for device " + upper;
     }},
    {"OwnEntryWithoutDeviceId",
     [](SendTest& t) {
         t.bob_has({});
         t.own_devices(Json::array({t.own_entry(), "odd", Json{{"device_id", 7}}}));
         t.bundles(t.alice, R"({"devices":[]})");
     },
     [](SendTest&) { return std::string("no key bundle for device "); }},
};

// Names each instance after its case.
INSTANTIATE_TEST_SUITE_P(Send, SendFailureTest, ::testing::ValuesIn(failure_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SendTest, NoDevicesAnywhereMakesNoRequestAfterTheDeviceListAndLeavesCounters) {
    bob_has({});
    own_devices(
        Json::array({own_entry(), Json{{"device_id", alice2.id_text()}, {"revoked", true}}}));
    EXPECT_EQ(client.send_text("bob", "x").error(), "recipient has no devices");
    // Only the lookup and the own list are requested: no claim and no POST.
    EXPECT_EQ(server.request_count(), 2u);
    // Counters stay empty when nothing is sealed.
    EXPECT_TRUE(client.state().counters.empty());
}

TEST_F(SendTest, AReplyWithoutADeviceListGivesNoOwnTargets) {
    bob_has({&bob1});
    bundles(bob, test_support::bundle_reply({&bob1}));
    // An empty object, a devices map, and a top-level array are all JSON of the wrong shape. Each
    // gives no own targets, so only bob1 gets an envelope.
    for (const char* reply : {R"({})", R"({"devices":{"a":1}})", R"([])"}) {
        server.on("GET", "/v1/devices", ScriptedReply::json(200, reply));
        ASSERT_TRUE(client.send_text("bob", "x")) << reply;
        EXPECT_EQ(posted().size(), 1u) << reply;
    }
}

TEST_F(SendTest, TheContactRefreshStaysWhenTheSendFails) {
    bob_has({&bob1});
    bundles(bob, R"({"devices":[]})");
    ASSERT_FALSE(client.send_text("bob", "x"));
    // The contact and bob1's curve key from the lookup are kept even though the claim fails. No
    // counter is raised.
    EXPECT_EQ(client.state().contacts.at("bob").user_id, bob);
    EXPECT_EQ(client.state().peer_curve_keys.at(bob1.id_text()), bob1.curve25519());
    EXPECT_TRUE(client.state().counters.empty());
}

TEST_F(SendTest, PostStatusDecidesBetweenAcceptedAndNotSent) {
    struct Case {
        int status;
        const char* error;  // nullptr: success
    } cases[] = {
        {201, nullptr},
        {204, nullptr},
        {409, "server status 409 Conflict"},
        {500, "server status 500 Internal Server Error"},
        {599, "server status 599 <unknown status code>"},
    };
    bob_has({&bob1});
    bundles(bob, test_support::bundle_reply({&bob1}));
    // Counts every attempt, refused ones included.
    std::uint64_t sent = 0;
    for (const auto& c : cases) {
        log.clear();
        server.on("POST", "/v1/messages", ScriptedReply::empty(c.status));
        auto id = client.send_text("bob", "x");
        ++sent;
        // Raised also for envelopes the server refused.
        EXPECT_EQ(client.state().counters.at(bob1.id_text()), sent) << c.status;
        // Transmitting is the fourth event in every case.
        const auto transmitted = log.events().at(3).get_if<ClientEvent::Transmitting>();
        ASSERT_NE(transmitted, nullptr) << c.status;
        if (c.error == nullptr) {
            ASSERT_TRUE(id) << c.status << " " << id.error();
            // 201 and 204 without a body succeed like 200.
            EXPECT_EQ(log.events().back(), ClientEvent(ClientEvent::Accepted{*id}));
        } else {
            ASSERT_FALSE(id) << c.status;
            EXPECT_EQ(id.error(), c.error);
            EXPECT_EQ(log.names(), names({"Encrypting", "CiphertextReady", "TifinaghReady",
                                          "Transmitting", "NotSent"}));
            // NotSent carries the id from Transmitting and the same text as the error. 599 has no
            // known reason phrase.
            EXPECT_EQ(log.events().back(),
                      ClientEvent(ClientEvent::NotSent{transmitted->message_id, c.error}));
        }
    }
}

TEST_F(SendTest, ThePostIsJudgedByItsHeadWithoutWaitingForTheBody) {
    bob_has({&bob1});
    bundles(bob, test_support::bundle_reply({&bob1}));
    // The head arrives and the body is held back, but the send still returns Accepted.
    server.on("POST", "/v1/messages", ScriptedReply::json(200, "{}").with_delivery(Delivery::LateBody));
    auto id = client.send_text("bob", "x");
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(log.events().back(), ClientEvent(ClientEvent::Accepted{*id}));

    server.on("POST", "/v1/messages", ScriptedReply::json(503, "{}").with_delivery(Delivery::LateBody));
    auto refused = client.send_text("bob", "y");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "server status 503 Service Unavailable");
    EXPECT_EQ(server.late_bodies_sent(), 0u) << "the send waited for a reply body it does not read";
}

TEST_F(SendTest, APostThatGetsNoAnswerIsNotSentWithTheTransportText) {
    bob_has({&bob1});
    bundles(bob, test_support::bundle_reply({&bob1}));
    server.on("POST", "/v1/messages",
              ScriptedReply::empty(200).with_delivery(Delivery::CloseWithoutReply));
    auto id = client.send_text("bob", "x");
    ASSERT_FALSE(id);
    // A connection closed without a reply gives the transport error with the url.
    EXPECT_EQ(id.error(), "error sending request for url (" + server.base_url() + "/v1/messages)");
    const auto* not_sent = log.events().back().get_if<ClientEvent::NotSent>();
    ASSERT_NE(not_sent, nullptr);
    // NotSent carries exactly the returned error text.
    EXPECT_EQ(not_sent->error, id.error());
}

TEST_F(SendTest, SealsUnderTheClientsProfile) {
    for (std::uint8_t profile : {0, 1, 2}) {
        // A new peer each round, so every round claims and builds a new session.
        Device peer = make_device();
        // A fresh client per profile (0, 1, 2) with the same ids. Each envelope is opened with
        // that client's curve key.
        ApiClient c =
            test_support::enrolled_client(server.base_url(), alice, alice_device, profile);
        bob_has({&peer});
        bundles(bob, test_support::bundle_reply({&peer}));
        ASSERT_TRUE(c.send_text("bob", "x"));
        const auto envelopes = posted();
        auto opened = open_envelope(peer.account, peer.sessions,
                                    c.account().identity_keys().curve25519, envelopes.at(0).bytes);
        ASSERT_TRUE(opened);
        EXPECT_EQ(opened->profile_index, profile);
    }
}

// ---- records and helpers -----------------------------------------------------------------------

TEST(ClaimedKeysJson, ReadingRules) {
    const std::string id = test_support::fresh_uuid().to_string();
    const std::string fields =
        R"("ed25519":"e","curve25519":"c","one_time_key":"o","key_id":"k","used_fallback":false,"signature":"s")";
    struct Case {
        std::string json;
        std::string error;  // empty: reads
    } cases[] = {
        {"[{\"device_id\":\"" + id + "\"," + fields + ",\"extra\":[1,{}]}]", ""},
        {"[[\"" + id + "\",\"e\",\"c\",\"o\",\"k\",true,\"s\"]]", ""},
        {"[{\"device_id\":\"" + id + "\"," + fields + ",\"key_id\":\"k\"}]",
         "duplicate field `key_id`"},
        {"[{\"device_id\":\"" + id + "\",\"ed25519\":\"e\"}]", "missing field `curve25519`"},
        {"[[\"" + id + "\",\"e\",\"c\",\"o\",\"k\",true]]",
         "invalid length 6, expected struct ClaimedKeys with 7 elements"},
        {"[[\"" + id + "\",\"e\",\"c\",\"o\",\"k\",true,\"s\",\"x\"]]",
         "invalid length 8, expected fewer elements in array"},
        {"[\"" + id + "\"]", "invalid type: string \"" + id + "\", expected struct ClaimedKeys"},
        {"[{\"device_id\":5," + fields + "}]",
         "invalid type: integer `5`, expected a formatted UUID string"},
        {"[{\"device_id\":\"" + id + "\"," + fields + "},{\"device_id\":\"xyz\"," + fields + "}]",
         "UUID parsing failed: " + json::uuid_parse_reason("xyz")},
        {"[{\"device_id\":\"" + id +
             "\",\"ed25519\":\"e\",\"curve25519\":\"c\",\"one_time_key\":\"o\",\"key_id\":\"k\","
             "\"used_fallback\":\"no\",\"signature\":\"s\"}]",
         "invalid type: string \"no\", expected a boolean"},
        {"{}", "invalid type: map, expected a sequence"},
    };
    // The object and array forms each read one entry, with unknown keys ignored. Duplicate,
    // missing, mistyped fields and a non-list top level are refused.
    test_support::expect_readings(cases, read_claimed_keys_list,
                                  [&](const Case&, const std::vector<ClaimedKeys>& read) {
                                      ASSERT_EQ(read.size(), 1u);
                                      EXPECT_EQ(read.front().device_id.to_string(), id);
                                      EXPECT_EQ(read.front().signature, "s");
                                  });
}

TEST(MessageHelpers, TextMessageJsonEscapesOnlyWhatJsonRequires) {
    EXPECT_EQ(text_message_json("a\"b\\c\x01\t/é😀"),
              "{\"body\":\"a\\\"b\\\\c\\u0001\\t/é😀\",\"t\":\"text\"}");
    // An empty text still gives both keys.
    EXPECT_EQ(text_message_json(""), R"({"body":"","t":"text"})");
}

TEST(MessageHelpers, NfcComposesAndLeavesComposedTextAlone) {
    EXPECT_EQ(to_nfc("e\xCC\x81"), "\xC3\xA9");
    EXPECT_EQ(to_nfc("A\xCC\x8A\xCC\x81"), "\xC7\xBA");  // A + ring + acute -> U+01FA
    // Already composed text is returned unchanged.
    EXPECT_EQ(to_nfc("zażółć"), "zażółć");
    EXPECT_EQ(to_nfc(""), "");
}

TEST(MessageHelpers, UnixTimeBeforeNineteenSeventyReadsAsZero) {
    using namespace std::chrono;
    // Times before the epoch clamp to 0, even one microsecond before.
    EXPECT_EQ(unix_time_ms(system_clock::time_point{} - hours(24 * 365)), 0u);
    EXPECT_EQ(unix_time_ms(system_clock::time_point{} - microseconds(1)), 0u);
    EXPECT_EQ(unix_time_ms(system_clock::time_point{}), 0u);
    // The sub-millisecond part is dropped, so 999 µs does not round up.
    EXPECT_EQ(
        unix_time_ms(system_clock::time_point{milliseconds(1700000000123)} + microseconds(999)),
        1700000000123u);
}

}  // namespace
}  // namespace nimbra
