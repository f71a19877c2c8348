// Registration, enrolment, the session check and the user directory end to end: real ApiClients
// with real libolm accounts against the real message server on a loopback port (in-memory
// SQLite).
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "client/api_client.hpp"
#include "crypto/olm_pair.hpp"
#include "enrolment_fixture.hpp"
#include "server_harness.hpp"

namespace nimbra {
namespace {

using server::testing::Json;
using test_support::fresh_client;

// The one password used for every account in these tests.
constexpr std::string_view kPassword = "correct horse battery";

class EnrolmentEndToEnd : public ::testing::Test {
protected:
    // A member, so each test builds its own server; it must be declared before url, which reads
    // its port during member initialisation.
    server::testing::Harness harness;
    std::string url = "http://127.0.0.1:" + std::to_string(harness.port());

    // A client that registered `user` (when told to) and enrolled as `device`.
    ApiClient signed_in(const std::string& user, const std::string& device, bool register_first = true) {
        ApiClient client = fresh_client(url);
        if (register_first) {
            // Each registration takes a new invite from the harness.
            auto registered = client.register_account(harness.invite(), user, kPassword);
            EXPECT_TRUE(registered) << user << ": " << registered.error();
        }
        auto enrolled = client.login_and_enroll(user, kPassword, device);
        // EXPECT rather than ASSERT because the helper returns a value; a failure is still
        // recorded and the client is returned as it is.
        EXPECT_TRUE(enrolled) << user << ": " << enrolled.error();
        return client;
    }

    // Dereferences the optional device id, so call it only after enrolment succeeded.
    static std::string device_of(const ApiClient& c) { return c.state().device_id->to_string(); }
    // Gives an empty token when the client holds none.
    static std::string token_of(const ApiClient& c) { return c.state().device_token.value_or(""); }
};

TEST_F(EnrolmentEndToEnd, SignInPublishesTheFallbackKeyAndFiftySignedOneTimeKeys) {
    ApiClient alice = fresh_client(url);
    ASSERT_TRUE(alice.register_account(harness.invite(), "alice", kPassword));
    const auto registered_id = alice.state().user_id;
    ASSERT_TRUE(registered_id);
    auto enrolled = alice.login_and_enroll("alice", kPassword, "WINDOWS-PC");
    ASSERT_TRUE(enrolled) << enrolled.error();
    // Enrolment keeps the user id that registration stored.
    EXPECT_EQ(alice.state().user_id, registered_id);
    ASSERT_TRUE(alice.state().device_id);
    ASSERT_TRUE(alice.state().device_token);

    const IdentityKeys identity = alice.account().identity_keys();
    // The server's device list, read with alice's own token, must show exactly this one device
    // with the identity keys of her libolm account.
    const auto devices = harness.get("/v1/devices", token_of(alice));
    ASSERT_EQ(devices.status, 200) << devices.body;
    ASSERT_EQ(devices.json["devices"].size(), 1u);
    const Json& listed = devices.json["devices"][0];
    EXPECT_EQ(listed["device_id"], device_of(alice));
    EXPECT_EQ(listed["name"], "WINDOWS-PC");
    EXPECT_EQ(listed["ed25519"], identity.ed25519);
    EXPECT_EQ(listed["curve25519"], identity.curve25519);

    // Another user claims alice's keys until only the fallback key is left.
    const auto bob = harness.enroll("bob");
    const std::string claim = "/v1/keys/bundle/" + registered_id->to_string();
    std::set<std::string> key_ids;
    for (int i = 0; i < 50; ++i) {
        const auto r = harness.get(claim, bob.token);
        ASSERT_EQ(r.status, 200) << r.body;
        ASSERT_EQ(r.json["devices"].size(), 1u);
        const Json& k = r.json["devices"][0];
        ASSERT_FALSE(k["used_fallback"].get<bool>()) << "claim " << i;
        EXPECT_EQ(k["curve25519"], identity.curve25519);
        const std::string key_id = k["key_id"];
        EXPECT_TRUE(verify_signed_key(k["ed25519"].get<std::string>(), key_id, k["one_time_key"].get<std::string>(),
                                      SignedKeyKind::OneTime, k["signature"].get<std::string>()))
            << "claim " << i;
        key_ids.insert(key_id);
    }
    EXPECT_EQ(key_ids.size(), 50u);
    // Past fifty, two more claims both get the fallback key, signed under alice's identity key
    // with an empty key id; since it is reused, both succeed.
    for (int i = 0; i < 2; ++i) {
        const auto r = harness.get(claim, bob.token);
        ASSERT_EQ(r.status, 200) << r.body;
        const Json& k = r.json["devices"][0];
        EXPECT_TRUE(k["used_fallback"].get<bool>());
        EXPECT_TRUE(verify_signed_key(identity.ed25519, "", k["one_time_key"].get<std::string>(),
                                      SignedKeyKind::Fallback, k["signature"].get<std::string>()));
    }
}

TEST_F(EnrolmentEndToEnd, SavedTokenPassesTheSessionCheckUntilTheDeviceIsRevoked) {
    ApiClient first = signed_in("alice", "WINDOWS-PC");
    // The state goes through pretty-printed text and back and is restored with the same pickle
    // key, so the saved token is used by a different client instance.
    auto saved = parse_persisted_state(
        write_persisted_state_pretty(first.export_state(test_support::pickle_key), "  "));
    ASSERT_TRUE(saved) << saved.error();
    auto restored = restore_client(url, 0, std::move(*saved), test_support::pickle_key);
    ASSERT_TRUE(restored) << restored.error();

    auto check = restored->check_session();
    ASSERT_TRUE(check) << check.error();
    EXPECT_EQ(*check, "alice");

    ASSERT_TRUE(harness.server().store().revoke_device(*first.state().device_id, 0));
    check = restored->check_session();
    ASSERT_FALSE(check);
    EXPECT_EQ(check.error(), "sesja nieważna (401 Unauthorized) — zaloguj się ponownie");
}

// With three users, each list lacks only the caller's own name and holds the other two, in the
// order compared here.
TEST_F(EnrolmentEndToEnd, UserListLeavesOutOnlyTheOwnName) {
    ApiClient alice = signed_in("alice", "A1");
    ApiClient bob = signed_in("bob", "B1");
    ApiClient carol = signed_in("carol", "C1");
    auto names = alice.list_other_users();
    ASSERT_TRUE(names) << names.error();
    EXPECT_EQ(*names, (std::vector<std::string>{"bob", "carol"}));
    names = carol.list_other_users();
    ASSERT_TRUE(names) << names.error();
    EXPECT_EQ(*names, (std::vector<std::string>{"alice", "bob"}));
}

TEST_F(EnrolmentEndToEnd, ContactRecordHoldsEveryActiveDeviceAndItsCurveKey) {
    ApiClient alice = signed_in("alice", "A1");
    ApiClient bob1 = signed_in("bob", "B1");
    // No second registration: bob2 enrolls another device under the bob account that bob1
    // registered.
    ApiClient bob2 = signed_in("bob", "B2", false);

    auto contact = alice.fetch_contact("bob");
    ASSERT_TRUE(contact) << contact.error();
    EXPECT_EQ(contact->user_id, *bob1.state().user_id);
    std::unordered_map<std::string, ContactDevice> expected;
    for (const ApiClient* b : {&bob1, &bob2}) {
        const IdentityKeys keys = b->account().identity_keys();
        expected[device_of(*b)] = ContactDevice{b == &bob1 ? "B1" : "B2", keys.ed25519, keys.curve25519};
        EXPECT_EQ(alice.state().peer_curve_keys.at(device_of(*b)), keys.curve25519);
    }
    EXPECT_EQ(contact->devices, expected);
    EXPECT_EQ(alice.state().contacts.at("bob"), *contact);

    // The mark the user set holds while bob's devices stay as they are, and goes with a new one.
    alice.state().contacts.at("bob").verified = true;
    contact = alice.fetch_contact("bob");
    ASSERT_TRUE(contact);
    EXPECT_TRUE(contact->verified);
    // A third device makes the fetched device map differ from the stored one, which clears the
    // flag.
    ApiClient bob3 = signed_in("bob", "B3", false);
    contact = alice.fetch_contact("bob");
    ASSERT_TRUE(contact);
    EXPECT_FALSE(contact->verified);
    EXPECT_EQ(contact->devices.size(), 3u);

    // A revoked device leaves the record; its key stays known for its queued envelopes.
    ASSERT_TRUE(harness.server().store().revoke_device(*bob2.state().device_id, 0));
    contact = alice.fetch_contact("bob");
    ASSERT_TRUE(contact);
    EXPECT_EQ(contact->devices.count(device_of(bob2)), 0u);
    EXPECT_EQ(alice.state().peer_curve_keys.count(device_of(bob2)), 1u);
}

TEST_F(EnrolmentEndToEnd, NamesWithReservedCharactersReachTheServerWhole) {
    ApiClient alice = signed_in("alice", "A1");
    // The name holds a space, "&", "/", "?", "=", "#", "%" and a non-ASCII letter; registration
    // and lookup both succeed with it as one encoded path segment.
    const std::string odd = "zoë & co/1?x=2#top 100%";
    ApiClient zoe = signed_in(odd, "Z1");
    auto contact = alice.fetch_contact(odd);
    ASSERT_TRUE(contact) << contact.error();
    EXPECT_EQ(contact->user_id, *zoe.state().user_id);
    EXPECT_EQ(contact->devices.count(device_of(zoe)), 1u);
}

TEST_F(EnrolmentEndToEnd, DotOnlyNamesAreLookedUpAsNamesNotAsPathSteps) {
    ApiClient alice = signed_in("alice", "A1");
    for (const std::string name : {".", ".."}) {
        auto contact = alice.fetch_contact(name);
        ASSERT_FALSE(contact) << name;
        const std::string segment = name == "." ? "%2E" : "%2E%2E";
        EXPECT_EQ(contact.error(),
                  "HTTP status client error (404 Not Found) for url (" + url + "/v1/users/" + segment + ")");
        // The server answered from its user lookup, not from a route miss on "/v1/" or "/v1/users/".
        const auto raw = harness.get("/v1/users/" + segment, token_of(alice));
        EXPECT_EQ(raw.status, 404);
        EXPECT_EQ(raw.json.value("error", ""), "no such user") << raw.body;

        ApiClient other = fresh_client(url);
        // The server also refuses to register these names, so no real user can sit behind them.
        auto registered = other.register_account(harness.invite(), name, kPassword);
        ASSERT_FALSE(registered) << name;
        EXPECT_EQ(registered.error(), "HTTP status client error (400 Bad Request) for url (" + url + "/v1/register)");
    }
    EXPECT_TRUE(alice.state().contacts.empty());
}

TEST_F(EnrolmentEndToEnd, WrongPasswordAndUnknownTokenAreRefused) {
    ApiClient alice = signed_in("alice", "A1");
    ApiClient again = fresh_client(url);
    auto refused = again.login_and_enroll("alice", "wrong password", "A2");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "HTTP status client error (401 Unauthorized) for url (" + url + "/v1/login)");
    // A refused login leaves the whole state at its defaults; nothing from the attempt is kept.
    EXPECT_EQ(again.state(), default_persisted_state());

    // A made-up token: the session check and the user list both get 401, each with its own error
    // text.
    again.state().device_token = "not-a-token";
    auto check = again.check_session();
    ASSERT_FALSE(check);
    EXPECT_EQ(check.error(), "sesja nieważna (401 Unauthorized) — zaloguj się ponownie");
    auto names = again.list_other_users();
    ASSERT_FALSE(names);
    EXPECT_EQ(names.error(), "HTTP status client error (401 Unauthorized) for url (" + url + "/v1/users)");
}

}  // namespace
}  // namespace nimbra
