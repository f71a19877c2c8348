// The inbox against the scripted loopback server, with envelopes sealed by real libolm peers.
#include <gtest/gtest.h>

#include <functional>

#include "client/api_client.hpp"
#include "client/messages.hpp"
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
using test_support::padded;
using test_support::queued_json;
using test_support::ScriptedReply;
using test_support::ScriptedServer;

// Fixture in which the client, enrolled against the scripted server as `me` on `my_device`,
// receives envelopes that bob's device `bob1` has sealed. Each test queues envelopes with `queue`,
// calls `fetch_inbox`, and then checks the event `log` and the requests the server recorded.
class InboxTest : public ::testing::Test {
  public:
    ScriptedServer server;
    Uuid me = test_support::fresh_uuid();
    Uuid my_device = test_support::fresh_uuid();
    Uuid bob = test_support::fresh_uuid();
    Device bob1 = make_device();
    // Members are constructed in declaration order, so `server`, `me` and `my_device` already
    // exist when this line reads them; moving `client` above them would read unconstructed
    // members.
    ApiClient client = test_support::enrolled_client(server.base_url(), me, my_device);
    EventLog log;

    // After this runs, `bob1` holds an outbound session to `my_device`, `bob1` is listed under
    // contact "bob" so ownership checks pass without a lookup, and acknowledgements answer 200
    // unless a test overrides the route.
    void SetUp() override {
        // The sink is attached first, so every event of the test's fetches reaches `log`.
        client.set_event_sink(log.sink());
        connect(bob1);
        client.state().contacts["bob"] = contact_of(bob, {&bob1});
        // This is the default acknowledgement reply; tests that study failed acknowledgements
        // replace it with a later `server.on` for the same route.
        server.on("POST", "/v1/messages/ack", ScriptedReply::json(200, R"({"removed":1})"));
    }

    // Builds the peer's outbound session from a key claimed from the client's account. The ASSERT
    // only returns from this helper, so a failure here does not stop the calling test by itself.
    void connect(Device& peer) {
        ASSERT_TRUE(session_from_bundle(peer.sessions, peer.account,
                                        test_support::claim_client_key(client, my_device)));
    }

    // Each device's id text maps to its own ed25519 and curve25519 identity keys. Two devices with
    // the same id text would leave only the later entry.
    static ContactInfo contact_of(const Uuid& user, const std::vector<const Device*>& devices) {
        ContactInfo c{user, {}, false};
        for (const auto* d : devices) {
            const auto keys = d->account.identity_keys();
            c.devices[d->id_text()] = ContactDevice{"PC", keys.ed25519, keys.curve25519};
        }
        return c;
    }

    // Seals `plaintext` from `sender` to `my_device` and wraps it as one queue entry. The entry
    // offers the sender's curve25519 key and the given username, which defaults to "bob" so the
    // SetUp contact matches.
    Json from(Device& sender, std::string_view message_id, std::string_view plaintext,
              std::string_view username = "bob", EnvelopeKind kind = EnvelopeKind::Text) {
        return queued_json(message_id, sender.id, sender.curve25519(), username,
                           padded(test_support::seal_for(sender, my_device, plaintext, kind)));
    }

    // Tests call this again between fetches to change what the next `GET /v1/messages` returns.
    void queue(const std::vector<Json>& envelopes) {
        server.on("GET", "/v1/messages",
                  ScriptedReply::json(200, test_support::inbox_reply(envelopes)));
    }

    // Returns copies of the matching requests, in the order the server recorded them.
    [[nodiscard]] std::vector<test_support::RecordedRequest> requests_to(
        std::string_view method, std::string_view path) const {
        std::vector<test_support::RecordedRequest> out;
        for (const auto& r : server.requests())
            if (r.method == method && r.path() == path) out.push_back(r);
        return out;
    }

    // The ids of every acknowledgement so far, one list per request.
    [[nodiscard]] std::vector<std::vector<std::string>> acks() const {
        std::vector<std::vector<std::string>> out;
        for (const auto& r : requests_to("POST", "/v1/messages/ack"))
            out.push_back(Json::parse(r.body).at("message_ids").get<std::vector<std::string>>());
        return out;
    }
};

TEST_F(InboxTest, OpensANewEnvelopeReportsItsStagesAndAcknowledgesIt) {
    const auto bytes = test_support::seal_for(bob1, my_device, R"({"body":"hi","t":"text"})");
    queue({queued_json("m1", bob1.id, bob1.curve25519(), "bob", padded(bytes))});

    auto received = client.fetch_inbox();
    ASSERT_TRUE(received) << received.error();
    ASSERT_EQ(received->size(), 1u);
    const ReceivedMessage& m = received->front();
    MessageId header_id{};
    // The test expects the message id to be the 16 bytes at offsets 8 through 23 of the sealed
    // envelope, not the queue's "m1".
    std::copy(bytes.begin() + 8, bytes.begin() + 24, header_id.begin());
    EXPECT_EQ(m.sender_username, "bob");
    EXPECT_EQ(m.content, Json::parse(R"({"body":"hi","t":"text"})"));
    EXPECT_FALSE(m.attachment);
    EXPECT_EQ(m.message_id, header_id);
    EXPECT_EQ(m.sender_device_id, bob1.id);
    EXPECT_EQ(m.profile_index, 0);
    // A text envelope reports kind 1; the own-copy test below expects 4.
    EXPECT_EQ(m.kind, 1);
    // The preview is the first 144 bytes of the full text of the whole envelope.
    EXPECT_EQ(m.tifinagh, tifinagh_base32(bytes).substr(0, 48 * 3));
    EXPECT_EQ(m.ciphertext, tail_hex_text(bytes, 12));
    // Twelve two-digit pairs joined by single spaces give 12 × 2 + 11 = 35 characters.
    EXPECT_EQ(m.ciphertext.size(), 35u);

    // A successful open emits exactly these four events in this order, with the header id in the
    // last two.
    const std::vector<ClientEvent> expected{
        ClientEvent::Arrived{bytes.size(), m.tifinagh, m.ciphertext}, ClientEvent::Verifying{},
        ClientEvent::Authenticated{header_id}, ClientEvent::Revealed{header_id}};
    EXPECT_EQ(log.events(), expected);
    // Seen ids are keyed by the queue's message id, which is what a later fetch compares.
    EXPECT_TRUE(client.state().seen_message_ids.contains("m1"));
    // The key the server offered is pinned for bob1's device once the envelope opens.
    EXPECT_EQ(client.state().peer_curve_keys.at(bob1.id_text()), bob1.curve25519());

    const auto ack = requests_to("POST", "/v1/messages/ack");
    ASSERT_EQ(ack.size(), 1u);
    EXPECT_EQ(ack[0].body, R"({"message_ids":["m1"]})");
    // The fetch and its acknowledgement both carry the enrolled client's bearer token.
    EXPECT_EQ(ack[0].header("authorization"), "Bearer tok");
    EXPECT_EQ(ack[0].header("content-type"), "application/json");
    EXPECT_EQ(requests_to("GET", "/v1/messages").at(0).header("authorization"), "Bearer tok");

    // The server still offers it (its acknowledgement is only simulated): seen, so not again.
    log.clear();
    auto again = client.fetch_inbox();
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->empty());
    // The seen check falls between Arrived and Verifying, so a repeat emits only Arrived and
    // returns nothing.
    EXPECT_EQ(log.names(), names({"Arrived"}));
    // A repeat is still acknowledged, so the server can drop an envelope whose first
    // acknowledgement was lost.
    EXPECT_EQ(acks().back(), (std::vector<std::string>{"m1"}));
}

TEST_F(InboxTest, AnEmptyQueueMakesNoAcknowledgement) {
    queue({});
    auto received = client.fetch_inbox();
    ASSERT_TRUE(received) << received.error();
    EXPECT_TRUE(received->empty());
    EXPECT_TRUE(log.events().empty());
    // One request means only the fetch: no acknowledgement is sent for an empty list.
    EXPECT_EQ(server.request_count(), 1u);
}

// ---- one envelope, each outcome ----------------------------------------------------------------

struct OutcomeCase {
    // This becomes the test-name suffix through the generator passed to INSTANTIATE_TEST_SUITE_P,
    // so it must be unique and use only letters, digits and underscores.
    const char* name;
    // Queues the envelopes (and changes the state) for the case.
    std::function<void(InboxTest&)> arrange;
    // These are the expected event names for the whole fetch, in emission order.
    std::vector<std::string> events;
    // The number of messages `fetch_inbox` returns.
    std::size_t opened;
    std::vector<std::string> acknowledged;  // empty: no acknowledgement request at all
    // By default no extra checks run after the common ones.
    std::function<void(InboxTest&)> check = [](InboxTest&) {};
};

class InboxOutcomeTest : public InboxTest, public ::testing::WithParamInterface<OutcomeCase> {};

// Every case makes one fetch; it compares event names, then the count opened, then requires either
// no acknowledgement request or exactly one listing `acknowledged` in order.
TEST_P(InboxOutcomeTest, EventsResultAndAcknowledgement) {
    const auto& c = GetParam();
    c.arrange(*this);
    auto received = client.fetch_inbox();
    ASSERT_TRUE(received) << received.error();
    EXPECT_EQ(log.names(), c.events);
    EXPECT_EQ(received->size(), c.opened);
    if (c.acknowledged.empty())
        EXPECT_TRUE(acks().empty());
    else
        EXPECT_EQ(acks(), (std::vector<std::vector<std::string>>{c.acknowledged}));
    c.check(*this);
}

std::string other_key() {
    // A fresh device's key, used as a pin that contradicts the key bob1 offers.
    return make_device().curve25519();
}

const OutcomeCase outcome_cases[] = {
    {"UnpaddedBlob",
     [](InboxTest& t) {
         // The body is the non-JSON text "x", but this case fails before opening, so the body
         // never matters.
         auto e = t.from(t.bob1, "m1", "x");
         std::string blob = e["blob"];
         while (blob.ends_with('=')) blob.pop_back();
         // A 44-character blob ending in one '=' becomes 43 characters; one with no padding loses
         // its last data character and also ends at 43. Either way the length is no longer valid.
         if (blob.size() % 4 == 0) blob.pop_back();  // no padding to drop: cut the text instead
         e["blob"] = blob;
         // A blob that does not decode emits no event at all, yet its id is still acknowledged.
         t.queue({e});
     },
     {},
     0,
     {"m1"}},
    {"NotBase64",
     [](InboxTest& t) { t.queue({queued_json("m1", t.bob1.id, "", "bob", "!!!!")}); },
     {},
     0,
     {"m1"}},
    {"EmptyBlob",
     [](InboxTest& t) { t.queue({queued_json("m1", t.bob1.id, t.bob1.curve25519(), "bob", "")}); },
     {"Arrived", "Verifying", "Rejected"},
     0,
     {"m1"},
     [](InboxTest& t) {
         // Zero decoded bytes give a length of 0 and empty previews, and the envelope still
         // reaches Verifying.
         EXPECT_EQ(t.log.events().front(), ClientEvent(ClientEvent::Arrived{0, "", ""}));
         // Pinned before the opening failed.
         EXPECT_EQ(t.client.state().peer_curve_keys.at(t.bob1.id_text()), t.bob1.curve25519());
     }},
    {"EmptyBlobWithAContradictedKey",
     [](InboxTest& t) {
         // This pin contradicts the offered key; the case then goes straight from Arrived to
         // Rejected, so the key check runs before Verifying.
         t.client.state().peer_curve_keys[t.bob1.id_text()] = other_key();
         t.queue({queued_json("m1", t.bob1.id, t.bob1.curve25519(), "bob", "")});
     },
     {"Arrived", "Rejected"},
     0,
     {"m1"}},
    {"ShortBlobShowsItsLastBytes",
     [](InboxTest& t) {
         // Six bytes are fewer than the 12-byte hex tail, so the ciphertext preview shows all of
         // them.
         const std::vector<std::uint8_t> bytes{1, 2, 3, 0, 10, 255};
         t.queue({queued_json("m1", t.bob1.id, t.bob1.curve25519(), "bob", padded(bytes))});
     },
     {"Arrived", "Verifying", "Rejected"},
     0,
     {"m1"},
     [](InboxTest& t) {
         const auto* arrived = t.log.events().front().get_if<ClientEvent::Arrived>();
         ASSERT_NE(arrived, nullptr);
         EXPECT_EQ(arrived->envelope_length, 6u);
         EXPECT_EQ(arrived->ciphertext, "01 02 03 00 0A FF");
         // For so short an envelope the preview is the whole text.
         EXPECT_EQ(arrived->tifinagh,
                   tifinagh_base32(std::vector<std::uint8_t>{1, 2, 3, 0, 10, 255}));
     }},
    {"SameIdTwiceInOneReply",
     [](InboxTest& t) {
         auto e = t.from(t.bob1, "m1", "{}");
         // The first copy opens and marks "m1" as seen, so the second copy, in the same reply,
         // stops after Arrived. Both copies' ids go into the one acknowledgement, duplicates kept.
         t.queue({e, e});
     },
     {"Arrived", "Verifying", "Authenticated", "Revealed", "Arrived"},
     1,
     {"m1", "m1"}},
    {"AlreadySeen",
     [](InboxTest& t) {
         // Seen ids persist in state, so an id marked before the fetch is skipped exactly like a
         // repeat.
         t.client.state().seen_message_ids.insert("m1");
         t.queue({t.from(t.bob1, "m1", "{}")});
     },
     {"Arrived"},
     0,
     {"m1"}},
    {"StoredKeyDiffersFromTheOffered",
     [](InboxTest& t) {
         // A pin that differs from the offered key wins: the envelope is rejected and the pin is
         // left as it was.
         t.client.state().peer_curve_keys[t.bob1.id_text()] = "pinned";
         t.queue({t.from(t.bob1, "m1", "{}")});
     },
     {"Arrived", "Rejected"},
     0,
     {"m1"},
     [](InboxTest& t) {
         EXPECT_EQ(t.client.state().peer_curve_keys.at(t.bob1.id_text()), "pinned");
     }},
    {"NoOfferedKeyUsesThePinnedOne",
     [](InboxTest& t) {
         t.client.state().peer_curve_keys[t.bob1.id_text()] = t.bob1.curve25519();
         auto e = t.from(t.bob1, "m1", "{}");
         // Without an offered key the entry still reads, and the client opens it with the pinned
         // key.
         e.erase("sender_curve25519");
         t.queue({e});
     },
     {"Arrived", "Verifying", "Authenticated", "Revealed"},
     1,
     {"m1"}},
    {"FailsToOpenButTheOfferedKeyStaysPinned",
     [](InboxTest& t) {
         auto bytes = test_support::seal_for(t.bob1, t.my_device, "{}");
         // The last byte's low bit is flipped, so opening fails after Verifying.
         bytes.back() ^= 1;  // the body's tag
         t.queue({queued_json("m1", t.bob1.id, t.bob1.curve25519(), "bob", padded(bytes))});
     },
     {"Arrived", "Verifying", "Rejected"},
     0,
     {"m1"},
     [](InboxTest& t) {
         EXPECT_EQ(t.client.state().peer_curve_keys.at(t.bob1.id_text()), t.bob1.curve25519());
         // A rejected envelope is acknowledged but not marked seen; pinning happened before the
         // opening failed.
         EXPECT_FALSE(t.client.state().seen_message_ids.contains("m1"));
     }},
    {"HeaderNamesAnotherSender",
     [](InboxTest& t) {
         Device bob2 = make_device();
         t.client.state().contacts["bob"] = InboxTest::contact_of(t.bob, {&t.bob1, &bob2});
         auto e = t.from(t.bob1, "m1", "{}");
         // The queue entry claims bob2 and offers bob2's key, but the bytes were sealed by bob1.
         // Both devices belong to bob, so the ownership check passes and the rejection comes after
         // Verifying.
         e["sender_device_id"] = bob2.id_text();
         e["sender_curve25519"] = bob2.curve25519();
         t.queue({e});
     },
     {"Arrived", "Verifying", "Rejected"},
     0,
     {"m1"},
     [](InboxTest& t) { EXPECT_FALSE(t.client.state().seen_message_ids.contains("m1")); }},
    {"NamedUserDoesNotListTheDeviceEvenAfterARefresh",
     [](InboxTest& t) {
         Device other = make_device();
         // "mallory" is not a contact, so the client looks the user up; the listing does not
         // include bob1's device.
         t.server.on("GET", "/v1/users/mallory",
                     ScriptedReply::json(
                         200, test_support::user_reply(test_support::fresh_uuid(), {&other})));
         t.queue({t.from(t.bob1, "m1", "{}", "mallory")});
     },
     {"Arrived", "Verifying", "Rejected"},
     0,
     {"m1"},
     [](InboxTest& t) {
         // A single lookup: the refresh is not retried when it still lacks the device.
         EXPECT_EQ(t.requests_to("GET", "/v1/users/mallory").size(), 1u);
         EXPECT_FALSE(t.client.state().seen_message_ids.contains("m1"));
     }},
    {"TheRefreshFindsTheDevice",
     [](InboxTest& t) {
         // With no contacts, the lookup of "bob" is what proves bob1 belongs to him.
         t.client.state().contacts.clear();
         t.server.on("GET", "/v1/users/bob",
                     ScriptedReply::json(200, test_support::user_reply(t.bob, {&t.bob1})));
         t.queue({t.from(t.bob1, "m1", "{}")});
     },
     {"Arrived", "Verifying", "Authenticated", "Revealed"},
     1,
     {"m1"}},
    {"ARefreshThatFailsLeavesTheEnvelopeForLater",
     [](InboxTest& t) {
         t.client.state().contacts.clear();
         // A failed lookup leaves m1 unresolved after Verifying: m1 is neither acknowledged nor
         // marked seen, so a later fetch will offer it again.
         t.server.on("GET", "/v1/users/bob", ScriptedReply::empty(503));
         t.queue(
             {t.from(t.bob1, "m1", "{}"), queued_json("m2", t.bob1.id, "", "bob", "not base64")});
     },
     {"Arrived", "Verifying"},
     0,
     {"m2"},
     [](InboxTest& t) { EXPECT_FALSE(t.client.state().seen_message_ids.contains("m1")); }},
    {"ARefreshThatFailsAloneSendsNoAcknowledgement",
     [](InboxTest& t) {
         t.client.state().contacts.clear();
         // The connection is closed without a reply; with m1 deferred, nothing remains to
         // acknowledge, so no acknowledgement request is sent.
         t.server.on("GET", "/v1/users/bob",
                     ScriptedReply::empty(200).with_delivery(Delivery::CloseWithoutReply));
         t.queue({t.from(t.bob1, "m1", "{}")});
     },
     {"Arrived", "Verifying"},
     0,
     {}},
    {"NoKeyAnywhereAndNoContacts",
     [](InboxTest& t) {
         t.client.state().contacts.clear();
         auto e = t.from(t.bob1, "m1", "{}");
         // With no offered key, nothing pinned and no contacts, there is nothing to refresh, so
         // the envelope is rejected.
         e.erase("sender_curve25519");
         t.queue({e});
     },
     {"Arrived", "Verifying", "Rejected"},
     0,
     {"m1"},
     [](InboxTest& t) {
         EXPECT_EQ(t.server.request_count(), 2u);
     }},  // the fetch and the acknowledgement
    {"NoKeyButARefreshOfTheContactsFindsIt",
     [](InboxTest& t) {
         Device carol1 = make_device();
         // With no key offered or pinned, every contact is looked up, including carol, who is
         // unrelated to the sender.
         t.client.state().contacts["carol"] =
             InboxTest::contact_of(test_support::fresh_uuid(), {&carol1});
         t.server.on("GET", "/v1/users/bob",
                     ScriptedReply::json(200, test_support::user_reply(t.bob, {&t.bob1})));
         // One failed lookup does not stop the others or the fetch.
         t.server.on("GET", "/v1/users/carol", ScriptedReply::empty(500));  // ignored
         auto e = t.from(t.bob1, "m1", "{}");
         e.erase("sender_curve25519");
         t.queue({e});
     },
     {"Arrived", "Verifying", "Authenticated", "Revealed"},
     1,
     {"m1"},
     [](InboxTest& t) {
         EXPECT_EQ(t.requests_to("GET", "/v1/users/bob").size(), 1u);
         EXPECT_EQ(t.requests_to("GET", "/v1/users/carol").size(), 1u);
     }},
    {"NoUserNameSkipsTheOwnershipTest",
     [](InboxTest& t) {
         t.client.state().contacts.clear();
         // An empty username skips the ownership check, so no user lookup happens even though
         // there are no contacts.
         t.queue({t.from(t.bob1, "m1", "{}", "")});
     },
     {"Arrived", "Verifying", "Authenticated", "Revealed"},
     1,
     {"m1"},
     [](InboxTest& t) { EXPECT_EQ(t.server.request_count(), 2u); }},
};

// The lambda returns each case's name as the generated test-name suffix.
INSTANTIATE_TEST_SUITE_P(Inbox, InboxOutcomeTest, ::testing::ValuesIn(outcome_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(InboxTest, ACopyFromAnOwnDevicePassesUnderTheOwnName) {
    Device mine = make_device();
    connect(mine);
    // The own account is looked up under "alice" and must list the sending device under `me`.
    server.on("GET", "/v1/users/alice",
              ScriptedReply::json(200, test_support::user_reply(me, {&mine})));
    queue({from(mine, "m1", R"({"body":"x","t":"text"})", "alice", EnvelopeKind::OwnCopy)});
    auto received = client.fetch_inbox();
    ASSERT_TRUE(received) << received.error();
    ASSERT_EQ(received->size(), 1u);
    // An own copy reports kind 4 and keeps the username given in the entry.
    EXPECT_EQ(received->front().kind, 4);
    EXPECT_EQ(received->front().sender_username, "alice");
}

TEST_F(InboxTest, APinnedEmptyKeyIsStillTheKeyAndAHeldSessionOpensWithIt) {
    queue({from(bob1, "m1", "[1]")});
    // The first envelope sets up the session on the client's side.
    ASSERT_EQ(client.fetch_inbox().value().size(), 1u);
    // One reply back, so that bob1's next envelope carries a normal Olm message.
    auto reply =
        olm_encrypt_for_device(client.sessions(), bob1.id_text(), test_support::bytes_of("r"));
    ASSERT_TRUE(reply);
    ASSERT_TRUE(olm_decrypt_from_device(bob1.sessions, bob1.account, my_device.to_string(),
                                        client.account().identity_keys().curve25519, reply->type,
                                        reply->text));

    // Pins an empty key while no key is offered. The empty string still counts as the pin, and the
    // session the client holds opens the envelope.
    client.state().peer_curve_keys[bob1.id_text()] = "";  // a device listed without a key
    auto e = from(bob1, "m2", "[2]");
    e.erase("sender_curve25519");
    queue({e});
    log.clear();
    auto received = client.fetch_inbox();
    ASSERT_TRUE(received) << received.error();
    ASSERT_EQ(received->size(), 1u);
    EXPECT_EQ(received->front().content, Json::parse("[2]"));
    EXPECT_EQ(log.names(), names({"Arrived", "Verifying", "Authenticated", "Revealed"}));
}

// A plaintext that is not exactly one JSON value leaves `content` null, yet the message is still
// returned; the count check below requires all 13.
TEST_F(InboxTest, PlaintextIsParsedStrictlyAsOneJsonValue) {
    struct Case {
        std::string plaintext;
        Json content;
        bool attachment;
    } cases[] = {
        {"plain words", nullptr, false},
        {R"({"t":"file","blob_id":"b","size":3})",
         Json::parse(R"({"t":"file","blob_id":"b","size":3})"), true},
        {R"({"t":"File"})", Json::parse(R"({"t":"File"})"), false},
        {R"({"t":["file"]})", Json::parse(R"({"t":["file"]})"), false},
        {R"(["file"])", Json::parse(R"(["file"])"), false},
        {"{\"a\":1}\n", Json::parse(R"({"a":1})"), false},
        {" \t\r\n[1] \r\n", Json::parse("[1]"), false},
        {"{\"a\":1} x", nullptr, false},
        {"{\"a\":1}\v", nullptr, false},
        {"\"\xFF\"", nullptr, false},
        {std::string(127, '[') + std::string(127, ']'),
         Json::parse(std::string(127, '[') + std::string(127, ']')), false},
        {std::string(128, '[') + std::string(128, ']'), nullptr, false},
        {"", nullptr, false},
    };
    std::vector<Json> queued;
    for (std::size_t i = 0; i < std::size(cases); ++i)
        queued.push_back(from(bob1, "m" + std::to_string(i), cases[i].plaintext));
    queue(queued);
    auto received = client.fetch_inbox();
    ASSERT_TRUE(received) << received.error();
    ASSERT_EQ(received->size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& m = (*received)[i];
        EXPECT_EQ(m.content, cases[i].content) << cases[i].plaintext;
        EXPECT_EQ(m.attachment.has_value(), cases[i].attachment) << cases[i].plaintext;
        if (m.attachment) {
            // When present, the attachment is the whole parsed content.
            EXPECT_EQ(*m.attachment, m.content);
        }
    }
}

TEST_F(InboxTest, MessagesComeBackInTheOrderOfTheReplyAcrossProfiles) {
    std::vector<Json> queued;
    // The envelopes are sealed under profiles 2, 0 and 1, queued in that order.
    for (std::uint8_t p : {2, 0, 1}) {
        auto bytes = test_support::seal_for(bob1, my_device, "[" + std::to_string(p) + "]",
                                            EnvelopeKind::Text, p);
        queued.push_back(
            queued_json("m" + std::to_string(p), bob1.id, bob1.curve25519(), "bob", padded(bytes)));
    }
    queue(queued);
    auto received = client.fetch_inbox();
    ASSERT_TRUE(received) << received.error();
    ASSERT_EQ(received->size(), 3u);
    EXPECT_EQ((*received)[0].profile_index, 2);
    EXPECT_EQ((*received)[1].profile_index, 0);
    EXPECT_EQ((*received)[2].profile_index, 1);
    EXPECT_EQ((*received)[0].content, Json::parse("[2]"));
    // Results and the single acknowledgement follow the reply's order, not the profile index.
    EXPECT_EQ(acks(), (std::vector<std::vector<std::string>>{{"m2", "m0", "m1"}}));
}

// ---- the fetch itself fails --------------------------------------------------------------------

TEST_F(InboxTest, AFailedFetchProcessesAndAcknowledgesNothing) {
    // Every case below must fail the whole fetch, with no event, no acknowledgement and no change
    // to state.
    const std::string blob = padded(test_support::seal_for(bob1, my_device, "{}"));
    const std::string good = queued_json("m1", bob1.id, bob1.curve25519(), "bob", blob).dump();
    struct Case {
        ScriptedReply reply;
        std::string error;
    } cases[] = {
        {ScriptedReply::empty(500),
         "HTTP status server error (500 Internal Server Error) for url (" + server.base_url() +
             "/v1/messages)"},
        {ScriptedReply::text(200, "<html>"), "error decoding response body"},
        {ScriptedReply::json(200, "{}"), "invalid type: null, expected a sequence"},
        {ScriptedReply::json(200, R"({"envelopes":null})"),
         "invalid type: null, expected a sequence"},
        {ScriptedReply::json(200, R"({"envelopes":{}})"), "invalid type: map, expected a sequence"},
        {ScriptedReply::json(200, "[]"), "invalid type: null, expected a sequence"},
        {ScriptedReply::json(200, R"({"envelopes":[)" + good +
                                      R"(,{"queue_id":1,"message_id":"m2","sender_device_id":")" +
                                      bob1.id_text() + R"(","queued_at":5}]})"),
         "missing field `blob`"},
    };
    // A snapshot of the state, compared after all the failed fetches.
    const PersistedState before = client.state();
    for (auto& c : cases) {
        // Each case replaces the fetch reply; the acknowledgement route stays at its default.
        server.on("GET", "/v1/messages", c.reply);
        auto received = client.fetch_inbox();
        ASSERT_FALSE(received) << c.error;
        EXPECT_EQ(received.error(), c.error);
    }
    EXPECT_TRUE(log.events().empty());
    EXPECT_TRUE(acks().empty());
    EXPECT_EQ(client.state(), before);
}

TEST_F(InboxTest, TheAcknowledgementIsBestEffort) {
    queue({from(bob1, "m1", "[1]")});
    // A failing acknowledgement does not fail the fetch; the message is still returned and marked
    // seen.
    server.on("POST", "/v1/messages/ack", ScriptedReply::empty(500));
    auto first = client.fetch_inbox();
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->size(), 1u);

    queue({from(bob1, "m2", "[2]")});
    server.on("POST", "/v1/messages/ack",
              ScriptedReply::empty(200).with_delivery(Delivery::CloseWithoutReply));
    auto second = client.fetch_inbox();
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->size(), 1u);

    // Both stayed queued on the server: they come again, are acknowledged, and are not returned.
    server.on("POST", "/v1/messages/ack", ScriptedReply::empty(200));
    Json both =
        Json::parse(test_support::inbox_reply({from(bob1, "m1", "[1]"), from(bob1, "m2", "[2]")}));
    // Both were marked seen, so the third fetch returns nothing but still acknowledges both, in
    // reply order.
    server.on("GET", "/v1/messages", ScriptedReply::json(200, both.dump()));
    auto third = client.fetch_inbox();
    ASSERT_TRUE(third);
    EXPECT_TRUE(third->empty());
    EXPECT_EQ(acks().back(), (std::vector<std::string>{"m1", "m2"}));
}

TEST_F(InboxTest, TheAcknowledgementIsNotWaitedForBeyondItsHead) {
    queue({from(bob1, "m1", "[1]")});
    // The acknowledgement's head arrives, and its body is held back.
    server.on("POST", "/v1/messages/ack", ScriptedReply::json(200, "{}").with_delivery(Delivery::LateBody));
    auto fetched = client.fetch_inbox();
    ASSERT_TRUE(fetched) << fetched.error();
    EXPECT_EQ(fetched->size(), 1u);
    EXPECT_EQ(acks(), (std::vector<std::vector<std::string>>{{"m1"}}));
    // A count of zero shows that the fetch returned before the held-back body was sent.
    EXPECT_EQ(server.late_bodies_sent(), 0u) << "the fetch waited for the acknowledgement's body";
}

// ---- records and helpers -----------------------------------------------------------------------

TEST(QueuedEnvelopeJson, ReadingRules) {
    // Object entries read in any field order; unknown fields and a negative queue_id are accepted,
    // and a missing curve key or username reads as empty. Array entries need exactly 7 elements.
    const std::string id = test_support::fresh_uuid().to_string();
    const std::string q = "\"" + id + "\"";
    struct Case {
        std::string json;
        std::string error;  // empty: reads
        std::string curve = "", username = "";
    } cases[] = {
        {"[{\"queue_id\":1,\"message_id\":\"m\",\"sender_device_id\":" + q +
             ",\"blob\":\"\",\"queued_at\":2}]",
         ""},
        {"[{\"queued_at\":2,\"blob\":\"\",\"x\":{\"y\":[]},\"sender_username\":\"u\",\"sender_"
         "curve25519\":\"c\","
         "\"sender_device_id\":" +
             q + ",\"message_id\":\"m\",\"queue_id\":-1}]",
         "", "c", "u"},
        {"[[1,\"m\"," + q + ",\"c\",\"u\",\"\",2]]", "", "c", "u"},
        {"[[1,\"m\"," + q + "]]",
         "invalid length 5, expected struct QueuedEnvelope with 7 elements"},
        {"[[1,\"m\"," + q + ",\"c\"]]",
         "invalid length 5, expected struct QueuedEnvelope with 7 elements"},
        {"[[1,\"m\"," + q + ",\"c\",\"u\"]]",
         "invalid length 5, expected struct QueuedEnvelope with 7 elements"},
        {"[[1,\"m\"]]", "invalid length 2, expected struct QueuedEnvelope with 7 elements"},
        {"[[1,\"m\"," + q + ",\"c\",\"u\",\"\"]]",
         "invalid length 6, expected struct QueuedEnvelope with 7 elements"},
        {"[[1,\"m\"," + q + ",\"c\",\"u\",\"\",2,3]]",
         "invalid length 8, expected fewer elements in array"},
        {"[{\"queue_id\":1,\"queue_id\":1}]", "duplicate field `queue_id`"},
        {"[{\"queue_id\":1,\"message_id\":\"m\",\"sender_device_id\":" + q + ",\"queued_at\":2}]",
         "missing field `blob`"},
        {"[{\"queue_id\":1.5,\"message_id\":\"m\",\"sender_device_id\":" + q +
             ",\"blob\":\"\",\"queued_at\":2}]",
         "invalid type: floating point `1.5`, expected i64"},
        {"[{\"queue_id\":1e3,\"message_id\":\"m\",\"sender_device_id\":" + q +
             ",\"blob\":\"\",\"queued_at\":2}]",
         "invalid type: floating point `1000.0`, expected i64"},
        {"[{\"queue_id\":9223372036854775808,\"message_id\":\"m\",\"sender_device_id\":" + q +
             ",\"blob\":\"\",\"queued_at\":2}]",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {"[{\"queue_id\":1,\"message_id\":\"m\",\"sender_device_id\":7,\"blob\":\"\",\"queued_at\":"
         "2}]",
         "invalid type: integer `7`, expected a formatted UUID string"},
        {"[{\"queue_id\":1,\"message_id\":\"m\",\"sender_device_id\":\"nope\",\"blob\":\"\","
         "\"queued_at\":2}]",
         "UUID parsing failed: " + json::uuid_parse_reason("nope")},
        {"[{\"queue_id\":1,\"message_id\":\"m\",\"sender_device_id\":" + q +
             ",\"sender_username\":null,\"blob\":\"\",\"queued_at\":2}]",
         "invalid type: null, expected a string"},
        {"[5]", "invalid type: integer `5`, expected struct QueuedEnvelope"},
    };
    test_support::expect_readings(cases, read_queued_envelopes,
                                  [&](const Case& c, const std::vector<QueuedEnvelope>& read) {
                                      ASSERT_EQ(read.size(), 1u);
                                      EXPECT_EQ(read.front().message_id, "m");
                                      EXPECT_EQ(read.front().sender_device_id.to_string(), id);
                                      EXPECT_EQ(read.front().sender_curve25519, c.curve);
                                      EXPECT_EQ(read.front().sender_username, c.username);
                                  });
}

// The last n bytes come out as uppercase two-digit hex. An n larger than the input gives every
// byte, and a zero n or empty input gives none.
TEST(MessageHelpers, TailHexPairs) {
    const std::vector<std::uint8_t> bytes{0x7F, 1, 0, 10, 255};
    EXPECT_EQ(tail_hex_pairs(bytes, 3), (std::vector<std::string>{"00", "0A", "FF"}));
    EXPECT_EQ(tail_hex_pairs(bytes, 99), (std::vector<std::string>{"7F", "01", "00", "0A", "FF"}));
    EXPECT_TRUE(tail_hex_pairs(bytes, 0).empty());
    EXPECT_TRUE(tail_hex_pairs({}, 12).empty());
    // The text form joins the same pairs with single spaces.
    EXPECT_EQ(tail_hex_text(bytes, 3), "00 0A FF");
}

TEST(MessageHelpers, TifinaghPreviewIsThePrefixOfTheWholeText) {
    for (std::size_t n : {0, 1, 5, 29, 30, 31, 300}) {
        std::vector<std::uint8_t> bytes(n);
        // The multiplication wraps modulo 256; for example, i = 7 gives 259, stored as 3.
        for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 37);
        const std::string whole = tifinagh_base32(bytes);
        // For every size, including 0, the preview equals the first 144 bytes of the full text, or
        // all of it when shorter.
        EXPECT_EQ(tifinagh_preview(bytes), whole.substr(0, 48 * 3)) << n;
    }
}

}  // namespace
}  // namespace nimbra
