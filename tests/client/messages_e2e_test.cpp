// Sending and receiving end to end: real ApiClients with real libolm accounts against the real
// message server on a loopback port with an in-memory database. Three users, five devices:
// alice (two devices), bob (two devices), carol (one).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "client/api_client.hpp"
#include "client/messages.hpp"
#include "messages_fixture.hpp"
#include "server_harness.hpp"

namespace nimbra {
namespace {

using test_support::EventLog;
using test_support::names;

// The one password for every user. register_account and each login_and_enroll of the same user use
// it, so a user's second device logs into the account its first device registered.
constexpr std::string_view password = "correct horse battery";

// One enrolled device: the username it sends as, its client, and the log that enroll wires to that
// client's event sink.
struct Node {
    std::string user;
    ApiClient client;
    EventLog log;
};

// The parameter is the profile index that alice and carol seal with. INSTANTIATE runs the suite
// for 0 and 1.
class MessagesEndToEnd : public ::testing::TestWithParam<std::uint8_t> {
  protected:
    // Declared first because members initialise in declaration order. The harness must be running
    // and its port known before url is built and before any enroll talks to it.
    server::testing::Harness harness;
    std::string url = "http://127.0.0.1:" + std::to_string(harness.port());
    // alice and carol seal with the profile under test, bob with another one.
    std::uint8_t alice_profile = GetParam();
    // Picks the other of 0 and 1, so every run mixes two profiles. For example, a parameter of 1
    // gives bob 0.
    std::uint8_t bob_profile = GetParam() == 0 ? 1 : 0;
    // Enrolment runs here, during member initialisation and in this order. A1 registers alice
    // before A2 logs in to that account, and B1 does the same for B2.
    std::unique_ptr<Node> a1 = enroll("alice", "A1", alice_profile, true);
    std::unique_ptr<Node> a2 = enroll("alice", "A2", alice_profile, false);
    std::unique_ptr<Node> b1 = enroll("bob", "B1", bob_profile, true);
    std::unique_ptr<Node> b2 = enroll("bob", "B2", bob_profile, false);
    std::unique_ptr<Node> c1 = enroll("carol", "C1", alice_profile, true);

    // Builds a client for the profile and registers the user with a fresh harness invite when
    // register_first is set. It then logs in, enrolls the device under the given name, and
    // attaches the log sink last, so the log holds only what the tests trigger.
    std::unique_ptr<Node> enroll(const std::string& user, const std::string& device,
                                 std::uint8_t profile, bool register_first) {
        auto client = new_client(url, profile);
        // A member initialiser can't use ASSERT, so a client that can't be built aborts the test
        // binary.
        if (!client) std::abort();
        auto node = std::make_unique<Node>(Node{user, std::move(*client), {}});
        if (register_first) {
            auto registered = node->client.register_account(harness.invite(), user, password);
            EXPECT_TRUE(registered) << registered.error();
        }
        auto enrolled = node->client.login_and_enroll(user, password, device);
        EXPECT_TRUE(enrolled) << enrolled.error();
        node->client.set_event_sink(node->log.sink());
        return node;
    }

    // Requires an enrolled node, because device_id is dereferenced without a check.
    std::string device_of(const Node& n) const { return n.client.state().device_id->to_string(); }

    // One poll; every message it returns as (sender, kind, body).
    std::vector<std::tuple<std::string, int, std::string>> poll(Node& n) {
        // Cleared first, so afterwards the log holds only this fetch's events, which the
        // acknowledgement loop expects to be empty.
        n.log.clear();
        auto received = n.client.fetch_inbox();
        EXPECT_TRUE(received) << n.user << ": " << received.error();
        std::vector<std::tuple<std::string, int, std::string>> out;
        // A failed fetch yields an empty list, so the comparison still runs after the EXPECT
        // records the error. A message with no body shows as "?".
        for (const auto& m : received.value_or(std::vector<ReceivedMessage>{}))
            out.emplace_back(m.sender_username, m.kind, m.content.value("body", std::string("?")));
        return out;
    }

    using Got = std::vector<std::tuple<std::string, int, std::string>>;
};

TEST_P(MessagesEndToEnd, ATextReachesEveryDeviceOfTheRecipientAndTheSendersOtherDeviceOnce) {
    auto id = a1->client.send_text("bob", "dzień dobry, bob");
    ASSERT_TRUE(id) << id.error();
    // Five send events, from encryption to the server's acceptance.
    EXPECT_EQ(a1->log.names(), names({"Encrypting", "CiphertextReady", "TifinaghReady",
                                      "Transmitting", "Accepted"}));
    // Two claims (bob's and alice's own) made sessions for every device of both replies.
    for (const Node* n : {b1.get(), b2.get(), a2.get()}) {
        // Both bob's devices and alice's own second device now have a session and a counter of 1.
        // One message has gone to each.
        EXPECT_TRUE(has_session(a1->client.sessions(), device_of(*n))) << n->user;
        EXPECT_EQ(a1->client.state().counters.at(device_of(*n)), 1u);
    }

    std::vector<MessageId> ids;
    for (Node* n : {b1.get(), b2.get()}) {
        auto received = n->client.fetch_inbox();
        ASSERT_TRUE(received) << received.error();
        ASSERT_EQ(received->size(), 1u) << n->user;
        const auto& m = received->front();
        EXPECT_EQ(m.sender_username, "alice");
        EXPECT_EQ(m.kind, 1);
        // The receiver reports the sender's sealing profile, which in every run differs from bob's
        // own.
        EXPECT_EQ(m.profile_index, alice_profile);
        ids.push_back(m.message_id);
        EXPECT_EQ(m.sender_device_id, *a1->client.state().device_id);
        EXPECT_EQ(m.content,
                  test_support::Json::parse(R"({"body":"dzień dobry, bob","t":"text"})"));
        // The receive path reports four events in this order.
        EXPECT_EQ(n->log.names(), names({"Arrived", "Verifying", "Authenticated", "Revealed"}));
    }
    // One envelope per device, each with its own id; the send returns the first one's.
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_NE(ids[0], ids[1]);
    // The order of bob's devices is not fixed, so the returned id may match either envelope.
    EXPECT_TRUE(ids[0] == *id || ids[1] == *id);
    // A2 gets alice's own copy as kind 4, not 1, with alice as sender. Carol and the sending
    // device get nothing.
    EXPECT_EQ(poll(*a2), (Got{{"alice", 4, "dzień dobry, bob"}}));
    EXPECT_EQ(poll(*c1), Got{});
    EXPECT_EQ(poll(*a1), Got{});

    // Acknowledged: repeated polls bring nothing more.
    for (int round = 0; round < 2; ++round)
        for (Node* n : {a1.get(), a2.get(), b1.get(), b2.get(), c1.get()}) {
            // An empty result and an empty log on later polls show that the first fetches were
            // acknowledged and nothing is delivered twice.
            EXPECT_EQ(poll(*n), Got{}) << n->user;
            EXPECT_TRUE(n->log.events().empty()) << n->user;
        }
}

TEST_P(MessagesEndToEnd, RepliesFlowBackAndCountersRisePerDevice) {
    ASSERT_TRUE(a1->client.send_text("bob", "one"));
    EXPECT_EQ(poll(*b1), (Got{{"alice", 1, "one"}}));
    EXPECT_EQ(poll(*b2), (Got{{"alice", 1, "one"}}));
    EXPECT_EQ(poll(*a2), (Got{{"alice", 4, "one"}}));

    auto reply = b2->client.send_text("alice", "two");
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(poll(*a1), (Got{{"bob", 1, "two"}}));
    EXPECT_EQ(poll(*a2), (Got{{"bob", 1, "two"}}));
    // B1 receives bob's own copy of B2's reply as kind 4.
    EXPECT_EQ(poll(*b1), (Got{{"bob", 4, "two"}}));

    // The ratchets now run both ways; sessions are reused and counters go on.
    ASSERT_TRUE(a1->client.send_text("bob", "three"));
    ASSERT_TRUE(a1->client.send_text("bob", "four"));
    for (const Node* n : {b1.get(), b2.get(), a2.get()})
        EXPECT_EQ(a1->client.state().counters.at(device_of(*n)), 3u);
    // B2 has sent only one message to A1.
    EXPECT_EQ(b2->client.state().counters.at(device_of(*a1)), 1u);
    EXPECT_EQ(poll(*b1), (Got{{"alice", 1, "three"}, {"alice", 1, "four"}}));
    EXPECT_EQ(poll(*b2), (Got{{"alice", 1, "three"}, {"alice", 1, "four"}}));
    EXPECT_EQ(poll(*a2), (Got{{"alice", 4, "three"}, {"alice", 4, "four"}}));

    auto from_a2 = a2->client.send_text("bob", "five");
    ASSERT_TRUE(from_a2) << from_a2.error();
    // A2's message to bob reaches A1 as alice's own copy.
    EXPECT_EQ(poll(*a1), (Got{{"alice", 4, "five"}}));
    EXPECT_EQ(poll(*b1), (Got{{"alice", 1, "five"}}));
}

TEST_P(MessagesEndToEnd, AThirdUserReachesOnlyTheOneAddressed) {
    ASSERT_TRUE(c1->client.send_text("bob", "od carol"));
    EXPECT_EQ(poll(*b1), (Got{{"carol", 1, "od carol"}}));
    EXPECT_EQ(poll(*b2), (Got{{"carol", 1, "od carol"}}));
    // Carol's message reaches only bob. Carol has a single device, so there is no own copy.
    EXPECT_EQ(poll(*a1), Got{});
    EXPECT_EQ(poll(*a2), Got{});
    EXPECT_EQ(poll(*c1), Got{});

    ASSERT_TRUE(b1->client.send_text("carol", "od boba"));
    EXPECT_EQ(poll(*c1), (Got{{"bob", 1, "od boba"}}));
    // B2 receives bob's own copy of B1's message.
    EXPECT_EQ(poll(*b2), (Got{{"bob", 4, "od boba"}}));
}

TEST_P(MessagesEndToEnd, AnUnknownRecipientFailsWithTheServersStatus) {
    auto id = a1->client.send_text("nobody", "x");
    ASSERT_FALSE(id);
    // The error is the HTTP client's status text with the full lookup url.
    EXPECT_EQ(id.error(),
              "HTTP status client error (404 Not Found) for url (" + url + "/v1/users/nobody)");
    // The send stops at the user lookup, after Encrypting and before any ciphertext event.
    EXPECT_EQ(a1->log.names(), names({"Encrypting"}));
}

// Names the runs Profile1 and Profile2 from parameters 0 and 1.
INSTANTIATE_TEST_SUITE_P(Profiles, MessagesEndToEnd, ::testing::Values(0, 1), [](const auto& info) {
    return "Profile" + std::to_string(info.param + 1);
});

}  // namespace
}  // namespace nimbra
