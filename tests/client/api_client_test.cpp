// ApiClient: creation, restore and export with real libolm accounts; events; the request
// conventions against the scripted loopback server.
#include "client/api_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "crypto/olm_pair.hpp"
#include "support/scripted_server.hpp"

namespace nimbra {
namespace {

using namespace std::chrono_literals;
using test_support::closed_loopback_port;
using test_support::Delivery;
using test_support::other_pickle_key;
using test_support::pickle_key;
using test_support::ScriptedReply;
using test_support::ScriptedServer;

// Creates a client or aborts the test binary. It is used in member initialisers and value returns,
// where gtest assertions cannot stop the test.
ApiClient fresh(std::string_view address, std::uint8_t profile = 0, HttpTimeouts timeouts = {}) {
    auto client = new_client(address, profile, timeouts);
    if (!client) std::abort();
    return std::move(*client);
}

// A client with outbound sessions to two peer devices, so that its state has session pickles.
struct ClientWithPeers {
    ApiClient client = fresh("http://127.0.0.1:9");
    test_support::Device alice = test_support::make_device();
    test_support::Device bob = test_support::make_device();

    // For each peer, claims one of its one-time keys and opens an outbound session into the
    // client's session map. A failure aborts, since a constructor cannot use ASSERT.
    ClientWithPeers() {
        for (auto* peer : {&alice, &bob}) {
            if (!session_from_bundle(client.sessions(), client.account(), test_support::claim_one_time_key(*peer))) {
                std::abort();
            }
        }
    }
};

// Pairs each device with its session id and sorts them, so two session maps compare equal
// regardless of iteration order.
std::vector<std::pair<std::string, std::string>> session_ids(const SessionMap& sessions) {
    std::vector<std::pair<std::string, std::string>> ids;
    for (const auto& [device, session] : sessions) ids.emplace_back(device, session.session_id());
    std::sort(ids.begin(), ids.end());
    return ids;
}

// ---- creation, restore, export ---------------------------------------------------------------

TEST(ApiClient, TrailingSlashesAreRemovedAndNothingElse) {
    // Only trailing slashes are removed: case, port and inner path stay, and an address made only
    // of slashes becomes empty.
    struct Case {
        std::string_view address, base;
    } cases[] = {
        {"http://127.0.0.1:8080///", "http://127.0.0.1:8080"},
        {"http://example.org/api/", "http://example.org/api"},
        {"http://example.org/api", "http://example.org/api"},
        {"HTTP://Example.org:80/", "HTTP://Example.org:80"},
        {"///", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(fresh(c.address).base_url(), c.base) << c.address;
}

TEST(ApiClient, FreshClientHasDefaultStateNoSinkAndItsProfile) {
    const ApiClient client = fresh("http://127.0.0.1:9", 2);
    EXPECT_EQ(client.profile_index(), 2);
    EXPECT_FALSE(client.has_event_sink());
    EXPECT_TRUE(client.sessions().empty());
    EXPECT_EQ(client.state(), default_persisted_state());
    // With an empty token, the bearer value is the prefix alone.
    EXPECT_EQ(client.bearer_value(), "Bearer ");
}

TEST(ApiClient, BearerValueCarriesTheDeviceToken) {
    ApiClient client = fresh("http://127.0.0.1:9");
    // state() is mutable, and bearer_value reads the current token each time it is called.
    client.state().device_token = "tok-123";
    EXPECT_EQ(client.bearer_value(), "Bearer tok-123");
    client.state().device_token = std::string();
    EXPECT_EQ(client.bearer_value(), "Bearer ");
}

TEST(ApiClient, RestoreWithoutAccountPickleFailsWithNoPickle) {
    // Session pickles are present, so the failure comes from the missing account pickle alone.
    ClientWithPeers c;
    PersistedState state = c.client.export_state(pickle_key);
    ASSERT_FALSE(state.session_pickles.empty());
    state.account_pickle.reset();
    const auto restored = restore_client("http://127.0.0.1:9", 0, std::move(state), pickle_key);
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error(), "no pickle");
}

TEST(ApiClient, RestoreUnderAnotherKeyFailsWithThePickleText) {
    ClientWithPeers c;
    const PersistedState state = c.client.export_state(pickle_key);

    // A different pickle key yields this fixed error text.
    const auto wrong_key = restore_client("http://127.0.0.1:9", 0, state, other_pickle_key);
    ASSERT_FALSE(wrong_key);
    EXPECT_EQ(wrong_key.error(), "pickle (secure storage) error");

    // A good account with one session pickle made under another key loses the whole restore.
    PersistedState mixed = state;
    // These are session pickles made under the other key; only bob's entry is swapped into the
    // otherwise good state.
    const auto foreign = pickle_sessions(c.client.sessions(), other_pickle_key);
    mixed.session_pickles[c.bob.id_text()] = foreign.at(c.bob.id_text());
    const auto one_bad = restore_client("http://127.0.0.1:9", 0, std::move(mixed), pickle_key);
    ASSERT_FALSE(one_bad);
    EXPECT_EQ(one_bad.error(), "pickle (secure storage) error");
}

TEST(ApiClient, ExportThenRestoreKeepsIdentitySessionsAndState) {
    // The state gets a username, token, counter, seen id and an event sink before export. The
    // restored client must keep keys, sessions and state but not the sink, and take profile and
    // address from restore's arguments.
    ClientWithPeers c;
    c.client.state().username = "ala";
    c.client.state().device_token = "tok";
    c.client.state().counters[c.alice.id_text()] = 7;
    c.client.state().seen_message_ids.insert("m-1");
    c.client.set_event_sink([](ClientEvent) {});

    const PersistedState exported = c.client.export_state(pickle_key);
    ASSERT_TRUE(exported.account_pickle);
    EXPECT_EQ(exported.session_pickles.size(), 2u);
    // The client keeps an equal copy.
    EXPECT_EQ(c.client.state(), exported);

    // The trailing slash on this address is trimmed, as for new clients.
    auto restored = restore_client("http://127.0.0.1:9/", 1, exported, pickle_key);
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_EQ(restored->account().identity_keys().curve25519, c.client.account().identity_keys().curve25519);
    EXPECT_EQ(restored->account().identity_keys().ed25519, c.client.account().identity_keys().ed25519);
    EXPECT_EQ(session_ids(restored->sessions()), session_ids(c.client.sessions()));
    EXPECT_EQ(restored->state(), exported);
    EXPECT_FALSE(restored->has_event_sink());
    EXPECT_EQ(restored->profile_index(), 1);
    EXPECT_EQ(restored->base_url(), "http://127.0.0.1:9");

    // The restored sessions still talk to their peers.
    auto m = olm_encrypt_for_device(restored->sessions(), c.alice.id_text(), test_support::bytes_of("hej"));
    ASSERT_TRUE(m);
    const auto opened = olm_decrypt_from_device(c.alice.sessions, c.alice.account, "client",
                                                restored->account().identity_keys().curve25519, m->type, m->text);
    ASSERT_TRUE(opened);
    EXPECT_EQ(test_support::text_of(*opened), "hej");
}

TEST(ApiClient, ExportKeepsTheServerFieldAsReadAndChangesOnlyThePickles) {
    // Export only fills in the account pickle and keeps server as the state holds it, even when it
    // differs from the address the client was built with.
    ApiClient client = fresh("http://127.0.0.1:9");
    client.state().server = "http://elsewhere";
    const PersistedState first = client.export_state(pickle_key);
    PersistedState expected = default_persisted_state();
    expected.server = "http://elsewhere";
    // The account pickle is copied from the export itself, so only its presence is fixed here.
    expected.account_pickle = first.account_pickle;
    EXPECT_EQ(first, expected);

    auto restored = restore_client("http://127.0.0.1:9", 0, first, pickle_key);
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->state().server, "http://elsewhere");
}

// ---- events ----------------------------------------------------------------------------------

TEST(ApiClient, EventsWithoutASinkAreDropped) {
    // With no sink, events vanish, yet report_error_event still returns the error's display text.
    ApiClient client = fresh("http://127.0.0.1:9");
    client.emit_event(ClientEvent::Encrypting{});
    EXPECT_EQ(client.report_error_event(MessageId{}, HttpError::decode()), "error decoding response body");
}

TEST(ApiClient, ReportErrorEventDeliversNotSentBeforeItReturns) {
    ApiClient client = fresh("http://127.0.0.1:9");
    std::vector<ClientEvent> seen;
    bool returned = false;
    // The sink records whether it ran before report_error_event returned, since returned is set
    // only afterwards.
    bool delivered_before_return = false;
    client.set_event_sink([&](ClientEvent e) {
        delivered_before_return = !returned;
        seen.push_back(std::move(e));
    });
    MessageId id{};
    id[0] = 0xAB;
    id[15] = 0x01;
    // A 503 with an empty reason phrase: the expected text still names Service Unavailable and the
    // URL.
    const HttpError error = HttpError::status(503, "", "http://127.0.0.1:9/v1/messages");
    const std::string text = client.report_error_event(id, error);
    returned = true;

    EXPECT_EQ(text, "HTTP status server error (503 Service Unavailable) for url (http://127.0.0.1:9/v1/messages)");
    EXPECT_TRUE(delivered_before_return);
    ASSERT_EQ(seen.size(), 1u);
    // The event must be NotSent and carry both the same id and the same text the call returned.
    const auto* not_sent = seen[0].get_if<ClientEvent::NotSent>();
    ASSERT_NE(not_sent, nullptr);
    EXPECT_EQ(not_sent->message_id, id);
    EXPECT_EQ(not_sent->error, text);
    EXPECT_EQ(seen[0].name(), "NotSent");
}

// Events reach whichever sink is set at emit time; the empty sink drops Rejected without touching
// either list.
TEST(ApiClient, SinkSeesEventsInOrderAndCanBeReplaced) {
    ApiClient client = fresh("http://127.0.0.1:9");
    std::vector<std::string> first, second;
    client.set_event_sink([&](ClientEvent e) { first.emplace_back(e.name()); });
    client.emit_event(ClientEvent::Encrypting{});
    client.emit_event(ClientEvent::Transmitting{});
    client.set_event_sink([&](ClientEvent e) { second.emplace_back(e.name()); });
    client.emit_event(ClientEvent::Arrived{3, "t", "c"});
    client.set_event_sink({});
    client.emit_event(ClientEvent::Rejected{});
    EXPECT_EQ(first, (std::vector<std::string>{"Encrypting", "Transmitting"}));
    EXPECT_EQ(second, (std::vector<std::string>{"Arrived"}));
}

TEST(ClientEvent, VariantNumbersFollowDeclarationOrder) {
    const ClientEvent events[] = {
        ClientEvent::Encrypting{},   ClientEvent::CiphertextReady{}, ClientEvent::TifinaghReady{},
        ClientEvent::Transmitting{}, ClientEvent::Accepted{},        ClientEvent::NotSent{},
        ClientEvent::Arrived{},      ClientEvent::Verifying{},       ClientEvent::Authenticated{},
        ClientEvent::Rejected{},     ClientEvent::Revealed{},
    };
    // index() must follow declaration order, from 0 to 10.
    for (std::size_t i = 0; i < std::size(events); ++i) EXPECT_EQ(events[i].index(), i);
    EXPECT_EQ(events[10].name(), "Revealed");
}

// ---- request conventions ---------------------------------------------------------------------

TEST(ApiClient, RequestsGoToTheBaseAddressPlusTheV1Path) {
    // The same v1 path is requested through a base with trailing slashes and through one with an
    // /api prefix; the base is trimmed and the path appended.
    ScriptedServer server;
    server.on("POST", "/v1/login", ScriptedReply::json(200, "{}"));
    server.on("POST", "/api/v1/login", ScriptedReply::json(200, "{}"));
    for (const std::string& address : {server.base_url() + "///", server.base_url() + "/api/"}) {
        ApiClient client = fresh(address);
        auto req = client.request(HttpMethod::Post, "/v1/login", ApiClient::Auth::None);
        req.json_body(ApiClient::json_body_text({{"username", "u"}}));
        const auto reply = client.fetch_json(req);
        EXPECT_TRUE(reply) << reply.error();
    }
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].target, "/v1/login");
    EXPECT_EQ(seen[1].target, "/api/v1/login");
    // Auth::None sends no authorization header at all.
    for (const auto& r : seen) EXPECT_FALSE(r.header("authorization"));
}

TEST(ApiClient, EmptyAddressGivesBuilderError) {
    // An empty base gives a URL the request builder refuses, so nothing is sent.
    ApiClient client = fresh("");
    const auto reply = client.fetch_json(client.request(HttpMethod::Get, "/v1/login", ApiClient::Auth::None));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "builder error");
}

TEST(ApiClient, JsonBodiesAreCompactWithKeysInByteOrder) {
    // Keys come out sorted by byte value, so Zeta precedes the lowercase keys, and nested objects
    // are sorted too. No whitespace is added. Multi-byte UTF-8 stays raw, while quote, backslash
    // and newline get short escapes and byte 0x01 becomes u0001 after a backslash.
    const nlohmann::json body = {
        {"username", "\xC5\xBC" "aba\"\\\n\x01"},
        {"password", "p"},
        {"invite", "i"},
        {"Zeta", 1},
        {"keys", nlohmann::json::array({{{"signature", "s"}, {"key_id", "k"}, {"key", "x"}}})},
    };
    EXPECT_EQ(ApiClient::json_body_text(body),
              R"({"Zeta":1,"invite":"i","keys":[{"key":"x","key_id":"k","signature":"s"}],"password":"p",)"
              "\"username\":\"\xC5\xBC" R"(aba\"\\\n\u0001"})");
}

TEST(ApiClient, EnrolledRequestsCarryTheBearerHeaderAndJsonContentType) {
    // Bearer auth adds the token header, and json_body sets the JSON content type and sends the
    // body as given.
    ScriptedServer server;
    server.on("PUT", "/v1/keys/otk", ScriptedReply::empty(201));
    ApiClient client = fresh(server.base_url());
    client.state().device_token = "dev-tok";
    auto req = client.request(HttpMethod::Put, "/v1/keys/otk", ApiClient::Auth::Bearer);
    req.json_body(ApiClient::json_body_text({{"keys", nlohmann::json::array()}}));
    const auto reply = client.send(req);
    ASSERT_TRUE(reply) << reply.error().display();
    ASSERT_EQ(server.request_count(), 1u);
    const auto r = server.requests()[0];
    EXPECT_EQ(r.header("authorization"), "Bearer dev-tok");
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.body, R"({"keys":[]})");
}

TEST(ApiClient, UserNameInAPathIsOneEncodedSegment) {
    ScriptedServer server;
    server.on("GET", "/v1/users/*", ScriptedReply::json(200, "{}"));
    ApiClient client = fresh(server.base_url());
    // Each name becomes one segment. Slash, question mark and hash are escaped so the path cannot
    // split or end early, and the dots of .. are escaped so it is no dot segment. Space and
    // non-ASCII bytes appear as uppercase percent escapes.
    for (std::string_view name : {"a/b?c#d", "..", "ż ó"}) {
        const auto reply = client.fetch_json(client.request(
            HttpMethod::Get, "/v1/users/" + percent_encode_path_segment(name), ApiClient::Auth::Bearer));
        EXPECT_TRUE(reply) << reply.error();
    }
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].target, "/v1/users/a%2Fb%3Fc%23d");
    EXPECT_EQ(seen[1].target, "/v1/users/%2E%2E");
    EXPECT_EQ(seen[2].target, "/v1/users/%C5%BC%20%C3%B3");
}

TEST(ApiClient, ClosedPortGivesSendingErrorWithTheUrl) {
    const std::string address = "http://127.0.0.1:" + std::to_string(closed_loopback_port());
    ApiClient client = fresh(address);
    const auto reply = client.fetch_json(client.request(HttpMethod::Post, "/v1/login", ApiClient::Auth::None));
    ASSERT_FALSE(reply);
    // The connection failure text carries the full request URL, base plus path.
    EXPECT_EQ(reply.error(), "error sending request for url (" + address + "/v1/login)");
}

TEST(ApiClient, ReplyTextsFromTheScriptedServer) {
    // Status errors read client or server error whatever the body holds. A non-JSON body, a body
    // that stalls after the head, nesting 128 deep and text after the JSON all give the decoding
    // error, while nesting 127 deep is accepted.
    ScriptedServer server;
    const std::string base = server.base_url();
    server.on("GET", "/v1/users", ScriptedReply::text(404, "not here"));
    server.on("GET", "/v1/messages", ScriptedReply::json(503, R"({"error":"busy"})"));
    server.on("GET", "/v1/devices", ScriptedReply::text(200, "<html>"));
    server.on("GET", "/v1/keys/bundle/x", ScriptedReply::json(200, "{}").with_delivery(Delivery::StallAfterHead));
    server.on("GET", "/v1/deep", ScriptedReply::json(200, std::string(128, '[') + std::string(128, ']')));
    server.on("GET", "/v1/shallow", ScriptedReply::json(200, std::string(127, '[') + std::string(127, ']')));
    server.on("GET", "/v1/trailing", ScriptedReply::json(200, R"({"a":1} x)"));
    // A body bound of one second keeps the stalled case short; the head bound stays as shipped.
    ApiClient client = fresh(base, 0, HttpTimeouts{15s, 1s});
    struct Case {
        std::string path;
        std::string text;  // empty: success
    } cases[] = {
        {"/v1/users", "HTTP status client error (404 Not Found) for url (" + base + "/v1/users)"},
        {"/v1/messages", "HTTP status server error (503 Service Unavailable) for url (" + base + "/v1/messages)"},
        {"/v1/devices", "error decoding response body"},
        {"/v1/keys/bundle/x", "error decoding response body"},
        {"/v1/deep", "error decoding response body"},
        {"/v1/shallow", ""},
        {"/v1/trailing", "error decoding response body"},
    };
    for (const auto& c : cases) {
        const auto reply = client.fetch_json(client.request(HttpMethod::Get, c.path, ApiClient::Auth::Bearer));
        if (c.text.empty()) {
            EXPECT_TRUE(reply) << c.path << ": " << reply.error();
        } else {
            ASSERT_FALSE(reply) << c.path;
            EXPECT_EQ(reply.error(), c.text);
        }
    }
}

TEST(ApiClient, UnjudgedSendLeavesTheStatusToTheCaller) {
    ScriptedServer server;
    server.on("POST", "/v1/messages/ack", ScriptedReply::empty(500));
    ApiClient client = fresh(server.base_url());
    // send_unjudged returns the reply as a success even for status 500, leaving the status check
    // to the caller.
    const auto reply = client.send_unjudged(client.request(HttpMethod::Post, "/v1/messages/ack", ApiClient::Auth::Bearer));
    ASSERT_TRUE(reply) << reply.error().display();
    EXPECT_EQ(reply->status, 500);
    EXPECT_EQ(server.request_count(), 1u);  // and nothing is retried
}

}  // namespace
}  // namespace nimbra
