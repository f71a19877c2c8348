// Invitations, names and passwords, login tokens, rate limits, enrolment checks and revocation.
#include <atomic>

#include <gtest/gtest.h>

#include "crypto/uuid.hpp"
#include "server_harness.hpp"

namespace nimbra::server::testing {
namespace {

// Builds the JSON body of /v1/register. The default password of 11 characters clears the
// 8-character minimum that UserNameAndPasswordRules checks, so callers only pass a password when
// the password itself is under test.
Json registration(const std::string& invite, const std::string& name,
                  const std::string& password = "long enough") {
    return {{"invite", invite}, {"password", password}, {"username", name}};
}

// The invitation is made for two uses: two registrations spend them, and the third gets 403 with
// "invalid invitation".
TEST(Accounts, AnInvitationServesExactlyItsUses) {
    Harness h;
    const std::string code = h.invite(2);
    EXPECT_EQ(h.post("/v1/register", registration(code, "u1")).status, 200);
    EXPECT_EQ(h.post("/v1/register", registration(code, "u2")).status, 200);
    auto third = h.post("/v1/register", registration(code, "u3"));
    EXPECT_EQ(third.status, 403);
    EXPECT_EQ(third.json["error"], "invalid invitation");
}

// The single-use code first meets a taken name (409) and a name with a newline (400). The last
// registration only succeeds if neither rejected attempt used up the one use.
TEST(Accounts, AFailedRegistrationDoesNotSpendTheInvitation) {
    Harness h;
    h.enroll("taken");
    const std::string code = h.invite(1);
    EXPECT_EQ(h.post("/v1/register", registration(code, "taken")).status, 409);
    EXPECT_EQ(h.post("/v1/register", registration(code, "bad\nname")).status, 400);
    EXPECT_EQ(h.post("/v1/register", registration(code, "fresh")).status, 200);
}

// Builds what a person might type from the issued code: hyphens dropped, letters lower-cased and a
// blank put in.
TEST(Accounts, InvitationCodesIgnoreCaseBlanksAndHyphens) {
    Harness h;
    std::string code = h.invite(1);
    std::string typed;
    for (char c : code)
        if (c != '-') typed += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // std::string::insert throws std::out_of_range if the position is past the end, so this needs
    // at least five characters left after the hyphens are stripped.
    typed.insert(5, " ");
    EXPECT_EQ(h.post("/v1/register", registration(typed, "typist")).status, 200);
}

TEST(Accounts, UserNameAndPasswordRules) {
    Harness h;
    struct Case {
        std::string name;
        std::string password;
        int status;
    };
    // Together the cases mark the bounds: names of 1 to 64 characters and passwords of 8 to 1024.
    // Non-ASCII text is accepted. Control characters, a leading or trailing blank, and the bare
    // names "." and ".." are refused, while a dot inside a name is allowed.
    const std::vector<Case> cases = {
        {"a", "12345678", 200},
        {std::string(64, 'n'), std::string(1024, 'p'), 200},
        {"Zażółć gęślą", "hasło-ąę", 200},
        {"", "12345678", 400},
        {std::string(65, 'n'), "12345678", 400},
        {"tab\there", "12345678", 400},
        {"del\x7f", "12345678", 400},
        {" lead", "12345678", 400},
        {"trail ", "12345678", 400},
        {".", "12345678", 400},
        {"..", "12345678", 400},
        {"dot.ted", "12345678", 200},
        {"shortpw", "1234567", 400},
        {"longpw", std::string(1025, 'p'), 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case takes its own invitation, so its outcome depends only on the name and
        // password.
        auto r = h.post("/v1/register", registration(h.invite(), c.name, c.password));
        EXPECT_EQ(r.status, c.status) << r.body;
    }
}

TEST(Accounts, AccountTokenEnrollsOneDeviceOnlyAndExpires) {
    // The clock sits behind a shared_ptr captured by value. The copy of options held by the
    // Harness therefore reads the same counter that the test moves forward.
    auto clock = std::make_shared<std::atomic<std::int64_t>>(1'000'000);
    auto options = test_options();
    options.now_ms = [clock] { return clock->load(); };
    // A token is valid for 60,000 ms from the moment login issues it.
    options.account_token_ttl_ms = 60'000;
    Harness h(options);
    auto alice = h.enroll("alice");

    auto login = [&] {
        return h.post("/v1/login", {{"password", alice.password}, {"username", "alice"}})
            .json["account_token"]
            .get<std::string>();
    };
    // Builds a valid enrolment: a fresh curve25519 key, alice's ed25519 identity, and a fallback
    // key signed by the identity over "fbk:" followed by the key text.
    auto enroll_with = [&](const std::string& token) {
        const std::string fb = random_key_text();
        return h.post("/v1/devices", {{"account_token", token},
                                      {"curve25519", random_key_text()},
                                      {"ed25519", alice.ed25519},
                                      {"fallback_key", fb},
                                      {"fallback_sig", sign_text(*alice.identity, "fbk:" + fb)},
                                      {"name", "second"}});
    };
    const std::string token = login();
    EXPECT_EQ(enroll_with(token).status, 200);
    // The same account token a second time gets 401, because enrolment spends it.
    EXPECT_EQ(enroll_with(token).status, 401) << "single use";

    // Issued at 1,000,000 ms. After the clock moves to 1,060,000 ms the token is exactly 60,000 ms
    // old and already refused, so a token only lasts while its age is under the TTL.
    const std::string late = login();
    clock->fetch_add(60'000);
    EXPECT_EQ(enroll_with(late).status, 401) << "expired";

    // The login reply's token is of no use as a device token.
    EXPECT_EQ(h.get("/v1/devices", login()).status, 401);
}

TEST(Accounts, EnrolmentChecksTheFallbackSignature) {
    Harness h;
    auto alice = h.enroll("alice");
    struct Case {
        const char* name;
        std::function<void(Json&)> change;
        int status;
    };
    // The unpadded Base64 of a 64-byte signature is 86 characters, and cutting it to 84 leaves 84
    // / 4 * 3 = 63 bytes. The 42 'A's of the ed25519 case decode to 31 bytes. The length cases
    // show that 129 characters is over the name limit, an empty name passes, and a name given as a
    // JSON number is refused.
    const std::vector<Case> cases = {
        {"as the messenger signs it", [](Json&) {}, 200},
        {"padded key and signature",
         [&](Json& j) {
             // Per the case name, the key and its signature are sent in padded Base64 here, and
             // the server accepts that form too.
             const std::string fb = random_key_text(true);
             j["fallback_key"] = fb;
             j["fallback_sig"] = sign_text(*alice.identity, "fbk:" + fb, true);
         },
         200},
        {"signed over the otk text",
         [&](Json& j) {
             // A signature over the "otk:" text is refused: the prefix keeps fallback-key
             // signatures apart from other signed key texts.
             j["fallback_sig"] = sign_text(*alice.identity, "otk:" + j["fallback_key"].get<std::string>());
         },
         400},
        {"signature of 63 bytes",
         [](Json& j) { j["fallback_sig"] = j["fallback_sig"].get<std::string>().substr(0, 84); }, 400},
        {"signature over a padded form of the key",
         [&](Json& j) {
             // The signed text gains a trailing "=" that the sent key lacks. The server refuses
             // it, so the signature must cover the key text exactly as sent.
             j["fallback_sig"] = sign_text(*alice.identity, "fbk:" + j["fallback_key"].get<std::string>() + "=");
         },
         400},
        {"ed25519 of 31 bytes", [](Json& j) { j["ed25519"] = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"; }, 400},
        {"curve25519 not Base64", [](Json& j) { j["curve25519"] = "not base64!"; }, 400},
        {"name too long", [](Json& j) { j["name"] = std::string(129, 'x'); }, 400},
        {"name a number", [](Json& j) { j["name"] = 7; }, 400},
        {"empty name", [](Json& j) { j["name"] = ""; }, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new login for each case, because an account token serves only one enrolment.
        auto login = h.post("/v1/login", {{"password", alice.password}, {"username", "alice"}});
        const std::string fb = random_key_text();
        Json body{{"account_token", login.json["account_token"]},
                  {"curve25519", random_key_text()},
                  {"ed25519", alice.ed25519},
                  {"fallback_key", fb},
                  {"fallback_sig", sign_text(*alice.identity, "fbk:" + fb)},
                  {"name", "dev"}};
        // Each case alters the valid body built above, so a refusal comes from that one change.
        c.change(body);
        auto r = h.post("/v1/devices", body);
        EXPECT_EQ(r.status, c.status) << r.body;
    }
}

// The per-name bucket holds 3 attempts and refills at 0.5 per second. Enrolling alice used one, so
// two wrong passwords empty the bucket.
TEST(Accounts, LoginAttemptsPerNameAreLimitedAndRefill) {
    auto clock = std::make_shared<std::atomic<std::int64_t>>(0);
    auto options = test_options();
    options.now_ms = [clock] { return clock->load(); };
    options.login_limit = RatePolicy{3, 0.5};  // one more attempt every 2 s
    Harness h(options);
    h.enroll("alice");
    // enroll() spent one attempt of alice's.
    auto attempt = [&](const char* name) {
        return h.post("/v1/login", {{"password", "wrong password"}, {"username", name}});
    };
    EXPECT_EQ(attempt("alice").status, 401);
    // Names are folded to one case before the bucket is chosen, so "ALICE" takes alice's last
    // attempt.
    EXPECT_EQ(attempt("ALICE").status, 401);  // the same bucket, whatever the case
    auto refused = attempt("alice");
    EXPECT_EQ(refused.status, 429);
    // One attempt at 0.5 per second takes 1 / 0.5 = 2 seconds to come back, and Retry-After gives
    // that wait.
    EXPECT_EQ(refused.header("Retry-After"), "2");
    EXPECT_EQ(attempt("bob").status, 401) << "other names have their own limit";
    // After 2000 ms exactly one attempt has come back: one 401, and then 429 again.
    clock->fetch_add(2000);
    EXPECT_EQ(attempt("alice").status, 401);
    EXPECT_EQ(attempt("alice").status, 429);
}

TEST(Accounts, RegistrationsAreLimited) {
    auto clock = std::make_shared<std::atomic<std::int64_t>>(0);
    auto options = test_options();
    options.now_ms = [clock] { return clock->load(); };
    // The registration bucket holds two attempts and refills at 0.1 per second, so one comes back
    // every 10,000 ms.
    options.register_limit = RatePolicy{2, 0.1};
    Harness h(options);
    EXPECT_EQ(h.post("/v1/register", registration(h.invite(), "r1")).status, 200);
    // A wrong invitation still counts against the limit, which leaves the bucket empty for r3.
    EXPECT_EQ(h.post("/v1/register", registration("wrong", "r2")).status, 403);
    auto refused = h.post("/v1/register", registration(h.invite(), "r3"));
    EXPECT_EQ(refused.status, 429);
    // 10,000 ms at 0.1 per second brings back exactly one registration.
    clock->fetch_add(10'000);
    EXPECT_EQ(h.post("/v1/register", registration(h.invite(), "r3")).status, 200);
}

TEST(Accounts, RevocationIsReportedAndEndsTheDevice) {
    Harness h;
    auto alice = h.enroll("alice", "desk");
    auto laptop = h.enroll("alice", "laptop", false);
    auto bob = h.enroll("bob");
    h.send_envelope(bob, laptop, "waiting");

    // The first revocation reports Revoked. Revoking the same device again reports AlreadyRevoked
    // and does not fail.
    auto outcome = h.server().store().revoke_device(*Uuid::parse(laptop.device_id), 5);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, RevokeOutcome::Revoked);
    EXPECT_EQ(*h.server().store().revoke_device(*Uuid::parse(laptop.device_id), 6),
              RevokeOutcome::AlreadyRevoked);

    // alice's own device list keeps the revoked laptop, marked as revoked.
    auto list = h.get("/v1/devices", alice.token);
    ASSERT_EQ(list.status, 200);
    ASSERT_EQ(list.json["devices"].size(), 2u);
    for (const auto& d : list.json["devices"])
        EXPECT_EQ(d["revoked"], d["device_id"] == laptop.device_id) << d;

    // The revoked device's token no longer works (401).
    EXPECT_EQ(h.get("/v1/messages", laptop.token).status, 401);
    // Contact lookups and key bundles leave the revoked device out, so only the desk device is
    // returned.
    auto user = h.get("/v1/users/alice", bob.token);
    ASSERT_EQ(user.json["devices"].size(), 1u) << "revoked devices are no contacts";
    EXPECT_EQ(user.json["devices"][0]["device_id"], alice.device_id);
    auto bundle = h.get("/v1/keys/bundle/" + alice.user_id, bob.token);
    ASSERT_EQ(bundle.json["devices"].size(), 1u);
    EXPECT_EQ(bundle.json["devices"][0]["device_id"], alice.device_id);

    // Sending to a revoked device gets 410 rather than a not-found or auth error.
    auto post = h.post("/v1/messages",
                       {{"envelopes", {{{"blob", "AAEC"}, {"recipient_device_id", laptop.device_id}}}}},
                       bob.token);
    EXPECT_EQ(post.status, 410);
}

}  // namespace
}  // namespace nimbra::server::testing
