// Registration, sign-in with enrolment, the key upload and the session check against the scripted
// loopback server: every reply a correct server never sends, and the exact requests that go out.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "client/api_client.hpp"
#include "enrolment_fixture.hpp"

namespace nimbra {
namespace {

using test_support::closed_loopback_port;
using test_support::Delivery;
using test_support::fresh_client;
using test_support::ScriptedReply;
using test_support::sent_json;

// The user id that kLogin carries; the registration reply sends the same id in upper case, and the
// test expects it to equal uuid(kUserId), so the stored id must not depend on the letter case of
// the reply.
constexpr std::string_view kUserId = "0b6c1e6a-9a4f-4d3e-8f52-1c2d3e4f5a6b";
// The device id that kEnrolled carries, which the sign-in tests expect to find stored as device_id
// after a successful enrolment.
constexpr std::string_view kDeviceId = "7d9f1c2b-3a4e-4b5c-9d6e-0f1a2b3c4d5e";
// Default login reply for serve_sign_in: acct-tok must come back as account_token in the enrolment
// body, and this user_id becomes the stored user id.
const std::string kLogin = R"({"account_token":"acct-tok","user_id":"0b6c1e6a-9a4f-4d3e-8f52-1c2d3e4f5a6b"})";
// Default enrolment reply: dev-tok becomes the stored device_token and the bearer of the key
// upload that follows.
const std::string kEnrolled = R"({"device_id":"7d9f1c2b-3a4e-4b5c-9d6e-0f1a2b3c4d5e","device_token":"dev-tok"})";

// Dereferences the parse result without a check, so it must only be given well-formed ids, as
// every caller here does.
Uuid uuid(std::string_view text) { return *Uuid::parse(text); }

// A client whose state already holds an earlier sign-in, so that "unchanged" is visible.
struct Fixture : test_support::ScriptedClient {
    // Starting from earlier() lets every test compare the state with f.earlier() to show that a
    // failing call changed nothing, or exactly which fields it took over.
    Fixture() { client.state() = earlier(); }
    // Scripts the three routes of a sign-in in the order the client uses them: login, enrolment,
    // key upload. Each parameter replaces one reply while the others stay correct; otk_status
    // changes only the upload's status, and its body stays fixed.
    void serve_sign_in(std::string login = kLogin, std::string enrolled = kEnrolled, int otk_status = 200) {
        server.on("POST", "/v1/login", ScriptedReply::json(200, std::move(login)));
        server.on("POST", "/v1/devices", ScriptedReply::json(200, std::move(enrolled)));
        server.on("PUT", "/v1/keys/otk", ScriptedReply::json(otk_status, R"({"stored":50})"));
    }
    // Builds a new value on each call, so comparing with f.earlier() compares with the state the
    // constructor set. Its ids differ from kUserId and kDeviceId, so taking over a reply's id is
    // visible.
    [[nodiscard]] static PersistedState earlier() {
        PersistedState s = default_persisted_state();
        s.username = "earlier";
        s.user_id = uuid("11111111-2222-4333-8444-555555555555");
        s.device_id = uuid("66666666-7777-4888-9999-aaaaaaaaaaaa");
        s.device_token = "earlier-token";
        return s;
    }
};

// ---- registration ----------------------------------------------------------------------------

TEST(Registration, SendsTheThreeTextsWithoutATokenAndTakesTheReplysUserId) {
    Fixture f;
    // The reply's username "x" differs from the one sent, and the id is in upper case; the state
    // must keep the name from the request and the id parsed from the reply.
    f.server.on("POST", "/v1/register",
                ScriptedReply::json(200, R"({"user_id":"0B6C1E6A-9A4F-4D3E-8F52-1C2D3E4F5A6B","username":"x"})"));
    // The quote in the password checks JSON escaping, and the non-ASCII name checks that UTF-8
    // goes out as it is.
    ASSERT_TRUE(f.client.register_account("INV-1", "zoë", "pa\"ss"));

    const auto requests = f.server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/v1/register");
    // Keys go out in alphabetical order with no spaces, and the password's quote is escaped as a
    // backslash and quote.
    EXPECT_EQ(requests[0].body, R"({"invite":"INV-1","password":"pa\"ss","username":"zoë"})");
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
    // Registration sends no Authorization header even though the state already holds a device
    // token.
    EXPECT_FALSE(requests[0].header("authorization"));
    EXPECT_EQ(f.client.state().username, "zoë");
    EXPECT_EQ(f.client.state().user_id, uuid(kUserId));
    // Registration touches only the name and user id; the earlier device token survives.
    EXPECT_EQ(f.client.state().device_token, "earlier-token");
}

TEST(Registration, ReplyWithoutAUsableUserIdSucceedsAndClearsTheEarlierId) {
    // None of these replies holds a string that parses as a uuid under user_id: an empty object,
    // an array, null, a number and a malformed text. Each one gets a fresh Fixture, so a cleared
    // id is not left over from an earlier case.
    for (const std::string reply : {"{}", "[]", "null", R"({"user_id":42})", R"({"user_id":"not-a-uuid"})"}) {
        Fixture f;
        f.server.on("POST", "/v1/register", ScriptedReply::json(200, reply));
        auto done = f.client.register_account("i", "ala", "password1");
        ASSERT_TRUE(done) << reply << ": " << done.error();
        EXPECT_EQ(f.client.state().username, "ala") << reply;
        EXPECT_FALSE(f.client.state().user_id) << reply;
    }
}

TEST(Registration, FailureLeavesTheStateAsItWas) {
    struct Case {
        ScriptedReply reply;
        std::string text;
    };
    // One Fixture serves every case: since each failure must leave the state equal to earlier(),
    // the check after each case also shows that no earlier case changed it.
    Fixture f;
    // The status texts quote the full request URL, so it is built from the fixture's base.
    const std::string url = f.url("/v1/register");
    // A 200 reply that is not JSON, or has an empty body, fails with the decode text; a 4xx or 5xx
    // fails with the status text even when its body would decode.
    const Case cases[] = {
        {ScriptedReply::text(200, "<html>ok</html>"), "error decoding response body"},
        {ScriptedReply::json(200, ""), "error decoding response body"},
        {ScriptedReply::json(403, R"({"error":"invalid invitation"})"),
         "HTTP status client error (403 Forbidden) for url (" + url + ")"},
        {ScriptedReply::json(500, "{}"), "HTTP status server error (500 Internal Server Error) for url (" + url + ")"},
    };
    for (const auto& c : cases) {
        // The loop scripts the same route again for each case.
        f.server.on("POST", "/v1/register", c.reply);
        auto done = f.client.register_account("i", "ala", "password1");
        ASSERT_FALSE(done) << c.text;
        EXPECT_EQ(done.error(), c.text);
        EXPECT_EQ(f.client.state(), f.earlier()) << c.text;
    }
}

// ---- sign-in and enrolment -------------------------------------------------------------------

TEST(SignIn, LoginReplyWithoutATokenTextFailsWithNoTokenAndChangesNothing) {
    // Login replies without a string account_token: a missing field, a number, null, an array, and
    // an empty object.
    for (const std::string reply : {R"({"user_id":"0b6c1e6a-9a4f-4d3e-8f52-1c2d3e4f5a6b"})",
                                    R"({"account_token":12345,"user_id":"0b6c1e6a-9a4f-4d3e-8f52-1c2d3e4f5a6b"})",
                                    R"({"account_token":null})", R"(["acct-tok"])", "{}"}) {
        Fixture f;
        // Only the login reply is replaced; the enrolment and upload routes stay scripted, and the
        // request count of one shows the client never reached them.
        f.serve_sign_in(reply);
        auto done = f.client.login_and_enroll("ala", "password1", "WINDOWS-PC");
        ASSERT_FALSE(done) << reply;
        EXPECT_EQ(done.error(), "no token") << reply;
        EXPECT_EQ(f.client.state(), f.earlier()) << reply;
        EXPECT_EQ(f.server.request_count(), 1u) << reply;
        // No fallback key was made for a sign-in that got no further.
        EXPECT_TRUE(f.client.account().unpublished_one_time_keys().empty());
    }
}

TEST(SignIn, LoginRequestCarriesNameAndPasswordOnly) {
    Fixture f;
    f.serve_sign_in();
    ASSERT_TRUE(f.client.login_and_enroll("ala", "password1", "WINDOWS-PC"));
    // The first request of a sign-in is the login.
    const auto login = f.server.requests().at(0);
    EXPECT_EQ(login.target, "/v1/login");
    // Only the name and password are sent, with keys in alphabetical order; the device name goes
    // into the enrolment, not here.
    EXPECT_EQ(login.body, R"({"password":"password1","username":"ala"})");
    EXPECT_EQ(login.header("content-type"), "application/json");
    EXPECT_FALSE(login.header("authorization"));
}

TEST(SignIn, EnrolmentBodyHasItsKeysInByteOrderAndASignedFallbackKey) {
    Fixture f;
    f.serve_sign_in();
    // A non-ASCII device name, which the raw body comparison below expects unescaped.
    ASSERT_TRUE(f.client.login_and_enroll("ala", "password1", "Mój PC"));

    const auto requests = f.server.requests();
    // Login, enrolment, key upload, in that order.
    ASSERT_EQ(requests.size(), 3u);
    const auto& enrol = requests[1];
    EXPECT_EQ(enrol.method, "POST");
    EXPECT_EQ(enrol.target, "/v1/devices");
    // Enrolment carries its account token in the body, not as a bearer header.
    EXPECT_FALSE(enrol.header("authorization"));
    EXPECT_EQ(enrol.header("content-type"), "application/json");

    const auto body = sent_json(enrol);
    std::vector<std::string> keys;
    for (const auto& [k, v] : body.items()) keys.push_back(k);
    // The names of the fields the enrolment body must hold, listed in byte order.
    EXPECT_EQ(keys, (std::vector<std::string>{"account_token", "curve25519", "ed25519", "fallback_key",
                                              "fallback_sig", "name"}));
    const IdentityKeys identity = f.client.account().identity_keys();
    const std::string fallback_key = body.value("fallback_key", "");
    const std::string fallback_sig = body.value("fallback_sig", "");
    // Rebuilding the whole body from its parts pins the exact text: byte-ordered keys, no spaces,
    // and the name as raw UTF-8.
    EXPECT_EQ(enrol.body, R"({"account_token":"acct-tok","curve25519":")" + identity.curve25519 +
                              R"(","ed25519":")" + identity.ed25519 + R"(","fallback_key":")" + fallback_key +
                              R"(","fallback_sig":")" + fallback_sig + R"(","name":"Mój PC"})");
    // A 32-byte key in unpadded base64 takes ceil(32 * 4 / 3) = 43 characters.
    EXPECT_EQ(identity.curve25519.size(), 43u);
    EXPECT_EQ(identity.ed25519.size(), 43u);
    // The fallback key is signed by the identity ed25519 key with an empty key id and the Fallback
    // kind.
    EXPECT_TRUE(verify_signed_key(identity.ed25519, "", fallback_key, SignedKeyKind::Fallback, fallback_sig));
    // Once the enrolment has gone out, no unpublished fallback key remains.
    EXPECT_FALSE(f.client.account().unpublished_fallback_key());
}

TEST(SignIn, SuccessStoresTheIdsAndUploadsFiftySignedKeysWithTheNewToken) {
    Fixture f;
    f.serve_sign_in();
    ASSERT_TRUE(f.client.login_and_enroll("ala", "password1", "WINDOWS-PC"));

    // All four fields come from this sign-in's replies, replacing those of earlier().
    const auto& s = f.client.state();
    EXPECT_EQ(s.username, "ala");
    EXPECT_EQ(s.user_id, uuid(kUserId));
    EXPECT_EQ(s.device_id, uuid(kDeviceId));
    EXPECT_EQ(s.device_token, "dev-tok");

    // The third request is the key upload.
    const auto upload = f.server.requests().at(2);
    EXPECT_EQ(upload.method, "PUT");
    EXPECT_EQ(upload.target, "/v1/keys/otk");
    // The upload uses the token enrolment just returned, not the earlier-token the state began
    // with.
    EXPECT_EQ(upload.header("authorization"), "Bearer dev-tok");
    EXPECT_EQ(upload.header("content-type"), "application/json");
    const auto body = sent_json(upload);
    // The body holds the keys array and nothing else.
    ASSERT_EQ(body.size(), 1u);
    const auto& keys = body.at("keys");
    ASSERT_EQ(keys.size(), 50u);
    const std::string ed25519 = f.client.account().identity_keys().ed25519;
    std::vector<SignedOneTimeKey> sent;
    for (const auto& k : keys) {
        // Each key is a three-string array, read in the order key_id, key, signature.
        ASSERT_TRUE(k.is_array() && k.size() == 3 && k[0].is_string() && k[1].is_string() && k[2].is_string());
        sent.push_back({k[0].get<std::string>(), k[1].get<std::string>(), k[2].get<std::string>()});
        // One-time keys are signed with their key id and the OneTime kind, so a fallback signature
        // would not pass here.
        EXPECT_TRUE(verify_signed_key(ed25519, sent.back().key_id, sent.back().key, SignedKeyKind::OneTime,
                                      sent.back().signature));
    }
    // Uses SignedOneTimeKey's ordering, so the keys must go out already sorted.
    EXPECT_TRUE(std::is_sorted(sent.begin(), sent.end()));
    // All fifty keys count as published after a successful upload.
    EXPECT_TRUE(f.client.account().unpublished_one_time_keys().empty());
}

TEST(SignIn, LoginUserIdThatIsNoUuidStillEnrollsTheDevice) {
    Fixture f;
    f.serve_sign_in(R"({"account_token":"acct-tok","user_id":"user-7"})");
    ASSERT_TRUE(f.client.login_and_enroll("ala", "password1", "WINDOWS-PC"));
    // A user_id that is not a uuid clears the stored id without failing the sign-in.
    EXPECT_FALSE(f.client.state().user_id);
    EXPECT_EQ(f.client.state().username, "ala");
    EXPECT_EQ(f.client.state().device_id, uuid(kDeviceId));
    // Enrolment and upload still happen after the unusable user id.
    EXPECT_EQ(f.server.request_count(), 3u);
}

TEST(SignIn, EnrolmentReplyWithoutATokenLeavesItAbsentAndUploadsWithABareBearer) {
    Fixture f;
    // device_token is a number, not a string.
    f.serve_sign_in(kLogin, R"({"device_id":"7d9f1c2b-3a4e-4b5c-9d6e-0f1a2b3c4d5e","device_token":7})");
    ASSERT_TRUE(f.client.login_and_enroll("ala", "password1", "WINDOWS-PC"));
    // A non-string token leaves device_token empty while the valid device_id is still stored.
    EXPECT_FALSE(f.client.state().device_token);
    EXPECT_EQ(f.client.state().device_id, uuid(kDeviceId));
    // With no token, the bearer value is the prefix and its blank alone.
    EXPECT_EQ(f.client.bearer_value(), "Bearer ");
    // The server reads the header value without its trailing blank, as HTTP has it.
    EXPECT_EQ(f.server.requests().at(2).header("authorization"), "Bearer");
}

TEST(SignIn, EnrolmentReplyOfOtherShapesClearsBothDeviceFields) {
    // An empty object, an array, and an object whose device_id is not a uuid and whose token is
    // null.
    for (const std::string reply : {"{}", "[1,2]", R"({"device_id":"x","device_token":null})"}) {
        Fixture f;
        f.serve_sign_in(kLogin, reply);
        ASSERT_TRUE(f.client.login_and_enroll("ala", "password1", "WINDOWS-PC")) << reply;
        // Even so, the sign-in succeeds; neither device field keeps the earlier value.
        EXPECT_FALSE(f.client.state().device_id) << reply;
        EXPECT_FALSE(f.client.state().device_token) << reply;
    }
}

TEST(SignIn, FailedEnrolmentKeepsTheDeviceFieldsButTakesTheLogin) {
    struct Case {
        ScriptedReply reply;
        std::string text;
    };
    // The 401 text is matched only up to its opening bracket, since the URL follows.
    const Case cases[] = {
        {ScriptedReply::json(401, R"({"error":"invalid or expired account token"})"),
         "HTTP status client error (401 Unauthorized) for url ("},
        {ScriptedReply::text(200, "enrolled!"), "error decoding response body"},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.serve_sign_in();
        // Scripting the enrolment route again replaces the default reply from serve_sign_in.
        f.server.on("POST", "/v1/devices", c.reply);
        auto done = f.client.login_and_enroll("ala", "password1", "WINDOWS-PC");
        ASSERT_FALSE(done) << c.text;
        EXPECT_TRUE(done.error().starts_with(c.text)) << done.error();
        // The login's name and user id are kept, while the device id and token stay those of
        // earlier().
        PersistedState expected = f.earlier();
        expected.username = "ala";
        expected.user_id = uuid(kUserId);
        EXPECT_EQ(f.client.state(), expected);
        EXPECT_EQ(f.server.request_count(), 2u) << "no key upload after a failed enrolment";
        // The fallback key that went out counts as published.
        EXPECT_FALSE(f.client.account().unpublished_fallback_key());
    }
}

TEST(SignIn, FailedKeyUploadKeepsTheEnrolmentAndTheKeysStayPublished) {
    Fixture f;
    // Login and enrolment succeed; only the upload gets a 500.
    f.serve_sign_in(kLogin, kEnrolled, 500);
    auto done = f.client.login_and_enroll("ala", "password1", "WINDOWS-PC");
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(),
              "HTTP status server error (500 Internal Server Error) for url (" + f.url("/v1/keys/otk") + ")");
    // The enrolment is kept although the whole call reports the upload's failure.
    EXPECT_EQ(f.client.state().device_id, uuid(kDeviceId));
    EXPECT_EQ(f.client.state().device_token, "dev-tok");
    // The keys count as published even though the upload failed.
    EXPECT_TRUE(f.client.account().unpublished_one_time_keys().empty());
}

TEST(SignIn, LoginRefusedChangesNothing) {
    Fixture f;
    f.server.on("POST", "/v1/login", ScriptedReply::json(401, R"({"error":"invalid user name or password"})"));
    auto done = f.client.login_and_enroll("ala", "wrong", "WINDOWS-PC");
    ASSERT_FALSE(done);
    // The login's status text, with the login URL.
    EXPECT_EQ(done.error(), "HTTP status client error (401 Unauthorized) for url (" + f.url("/v1/login") + ")");
    EXPECT_EQ(f.client.state(), f.earlier());
    // Nothing is sent after a refused login.
    EXPECT_EQ(f.server.request_count(), 1u);
}

TEST(KeyUpload, SendsEveryUnpublishedKeyGeneratedSoFarOnce) {
    Fixture f;
    // Each call makes that many new keys and sends every key still unpublished.
    f.server.on("PUT", "/v1/keys/otk", ScriptedReply::json(200, "{}"));
    ASSERT_TRUE(f.client.upload_one_time_keys(3));
    ASSERT_TRUE(f.client.upload_one_time_keys(2));
    // A count of zero still sends a request.
    ASSERT_TRUE(f.client.upload_one_time_keys(0));
    const auto requests = f.server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(sent_json(requests[0]).at("keys").size(), 3u);
    // The three keys from the first call are already published, so the second call sends only its
    // own two.
    EXPECT_EQ(sent_json(requests[1]).at("keys").size(), 2u);
    // With nothing new, the body is an empty keys array.
    EXPECT_EQ(requests[2].body, R"({"keys":[]})");
    // The upload uses the token already stored; no sign-in happened.
    EXPECT_EQ(requests[0].header("authorization"), "Bearer earlier-token");
}

// The key upload and the session check judge the reply by its head: a body held back (LateBody)
// is never waited for, so the server never finds the client still waiting for it.
TEST(RepliesNotRead, KeyUploadAndSessionCheckEndWithTheHead) {
    // Both routes send the head but hold the body back, which the server counts in
    // late_bodies_sent if it ever sends it.
    Fixture f;
    f.server.on("PUT", "/v1/keys/otk", ScriptedReply::json(200, R"({"stored":1})").with_delivery(Delivery::LateBody));
    f.server.on("GET", "/v1/devices", ScriptedReply::json(200, R"({"devices":[]})").with_delivery(Delivery::LateBody));
    auto uploaded = f.client.upload_one_time_keys(1);
    EXPECT_TRUE(uploaded) << uploaded.error();
    auto checked = f.client.check_session();
    ASSERT_TRUE(checked) << checked.error();
    // The session check returns the stored username, not anything from the reply.
    EXPECT_EQ(*checked, "earlier");

    // The second half checks that failures are also judged from the head alone.
    f.server.on("PUT", "/v1/keys/otk", ScriptedReply::json(503, "{}").with_delivery(Delivery::LateBody));
    f.server.on("GET", "/v1/devices", ScriptedReply::json(401, "{}").with_delivery(Delivery::LateBody));
    uploaded = f.client.upload_one_time_keys(1);
    ASSERT_FALSE(uploaded);
    EXPECT_EQ(uploaded.error(),
              "HTTP status server error (503 Service Unavailable) for url (" + f.url("/v1/keys/otk") + ")");
    checked = f.client.check_session();
    ASSERT_FALSE(checked);
    // The session check has its own error text, built around the status text, instead of the HTTP
    // status error.
    EXPECT_EQ(checked.error(), "sesja nieważna (401 Unauthorized) — zaloguj się ponownie");

    EXPECT_EQ(f.server.request_count(), 4u);
    // Zero late bodies sent shows that neither call waited for the body it does not read.
    EXPECT_EQ(f.server.late_bodies_sent(), 0u) << "a call waited for a reply body it does not read";
}

// ---- session check ---------------------------------------------------------------------------

TEST(SessionCheck, WithoutAStoredTokenNothingIsSent) {
    // An absent token and an empty one both count as no session.
    for (const std::optional<std::string>& token : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
        Fixture f;
        f.client.state().device_token = token;
        auto done = f.client.check_session();
        ASSERT_FALSE(done);
        // Fails before any request is sent.
        EXPECT_EQ(done.error(), "brak zapisanej sesji");
        EXPECT_EQ(f.server.request_count(), 0u);
    }
}

TEST(SessionCheck, JudgesOnlyTheStatus) {
    struct Case {
        ScriptedReply reply;
        // The expected error text; failing cases differ only by status.
        std::optional<std::string> error;  // nullopt: success
    } cases[] = {
        {ScriptedReply::empty(204), std::nullopt},
        {ScriptedReply::text(200, "not json at all"), std::nullopt},
        {ScriptedReply::json(299, "{}"), std::nullopt},
        {ScriptedReply::json(401, "{}"), "sesja nieważna (401 Unauthorized) — zaloguj się ponownie"},
        {ScriptedReply::json(401, "{}").with_reason("Go Away"),
         "sesja nieważna (401 Unauthorized) — zaloguj się ponownie"},
        {ScriptedReply::json(403, "{}"), "sesja nieważna (403 Forbidden) — zaloguj się ponownie"},
        {ScriptedReply::empty(304), "sesja nieważna (304 Not Modified) — zaloguj się ponownie"},
        {ScriptedReply::json(500, "{}"), "sesja nieważna (500 Internal Server Error) — zaloguj się ponownie"},
        {ScriptedReply::json(599, "{}"), "sesja nieważna (599 <unknown status code>) — zaloguj się ponownie"},
    };
    // One fixture for every case; the checks after the loop cover all requests together.
    Fixture f;
    for (const auto& c : cases) {
        f.server.on("GET", "/v1/devices", c.reply);
        auto done = f.client.check_session();
        if (c.error) {
            ASSERT_FALSE(done) << *c.error;
            EXPECT_EQ(done.error(), *c.error);
        } else {
            ASSERT_TRUE(done) << done.error();
            EXPECT_EQ(*done, "earlier");
        }
    }
    // A session check never changes the state, whatever its outcome.
    EXPECT_EQ(f.client.state(), f.earlier());
    for (const auto& r : f.server.requests()) {
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(r.target, "/v1/devices");
        // Every check is a GET of /v1/devices with the stored token as bearer.
        EXPECT_EQ(r.header("authorization"), "Bearer earlier-token");
    }
}

TEST(SessionCheck, SucceedsWithAnEmptyUserName) {
    Fixture f;
    // The token is kept, so the check still sends.
    f.client.state().username.clear();
    f.server.on("GET", "/v1/devices", ScriptedReply::empty(204));
    auto done = f.client.check_session();
    ASSERT_TRUE(done) << done.error();
    // The empty stored name comes back as the result.
    EXPECT_EQ(*done, "");
}

TEST(SessionCheck, TransportFailureGivesItsText) {
    // A client with no server behind it: the port is closed, so sending fails.
    auto client = fresh_client("http://127.0.0.1:" + std::to_string(closed_loopback_port()));
    // Any non-empty token gets the check as far as sending.
    client.state().device_token = "t";
    auto done = client.check_session();
    ASSERT_FALSE(done);
    // A transport failure keeps the plain sending text, with the base URL and path, not the
    // session error text.
    EXPECT_EQ(done.error(), "error sending request for url (" + client.base_url() + "/v1/devices)");
}

}  // namespace
}  // namespace nimbra
