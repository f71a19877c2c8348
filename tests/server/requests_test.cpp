// The whole request table against a running server: statuses, reply keys and their JSON types,
// token checks and malformed input.
#include <functional>
#include <mutex>

#include <gtest/gtest.h>

#include "crypto/base64.hpp"
#include "crypto/uuid.hpp"
#include "server_harness.hpp"

namespace nimbra::server::testing {
namespace {

class Requests : public ::testing::Test {
public:
    // Runs before every test in this fixture, so each test starts with alice and bob enrolled and
    // bob's keys uploaded; table rows that claim bob's bundle or list his devices depend on this.
    void SetUp() override {
        alice = h.enroll("alice");
        bob = h.enroll("bob");
        h.upload_keys(bob, 1, 2);
    }
    // Builds a device-enrolment body for alice that the server should accept: a new login supplies
    // the account token, and fresh keys are generated on each call. The negative rows copy this
    // body and change one field, so their expected status can come only from that field.
    Json fresh_enrolment() {
        auto login = h.post("/v1/login", {{"username", "alice"}, {"password", alice.password}});
        // The fallback key is kept in one variable because the same text goes into `fallback_key`
        // and into the signed message "fbk:" + key; two separate random_key_text calls would make
        // the signature fail to match.
        const std::string fb = random_key_text();
        return {{"account_token", login.json["account_token"]},
                {"curve25519", random_key_text()},
                {"ed25519", alice.ed25519},
                {"fallback_key", fb},
                {"fallback_sig", sign_text(*alice.identity, "fbk:" + fb)},
                {"name", "LAPTOP"}};
    }
    // A member, so every test gets its own server; the table's lambdas reach it and the two
    // devices through the Requests& they are given.
    Harness h;
    TestDevice alice, bob;
};

// Which device token a table row sends: none, alice's or bob's.
enum class Tok { None, Alice, Bob };

// One request in the table, with its expected status and the reply keys checked. Path and body are
// functions of the fixture, not plain text, because some need values that exist only after SetUp,
// such as bob's ids or a new invitation.
struct Row {
    const char* name;
    const char* method;
    std::function<std::string(Requests&)> path;
    std::function<std::string(Requests&)> body;  // raw body text
    Tok tok;
    int status;
    // Keys the messenger reads, with the JSON type it expects there.
    std::vector<std::pair<const char*, Json::value_t>> reply;
};

// Wraps constant text as a row function; `s` is captured by value, so the lambda still holds it
// after the call returns.
std::function<std::string(Requests&)> fixed(std::string s) {
    return [s](Requests&) { return s; };
}
// Serialises the JSON only when the row runs, so `f` can read the fixture's state as it is at that
// moment.
std::function<std::string(Requests&)> json_body(std::function<Json(Requests&)> f) {
    return [f](Requests& t) { return f(t).dump(); };
}

// Rows run in the order listed against one server and change state that later rows see; for
// example, the enroll row gives alice a second device before the device-list row runs.
TEST_F(Requests, TableOfRequestsAndStatuses) {
    using V = Json::value_t;
    const std::vector<Row> rows = {
        {"health", "GET", fixed("/v1/health"), fixed(""), Tok::None, 200, {{"status", V::string}}},
        {"register", "POST", fixed("/v1/register"),
         json_body([](Requests& t) {
             // h.invite() is called as the row runs, so each registering row gets its own
             // invitation and its status depends on the other fields alone.
             return Json{{"invite", t.h.invite()}, {"password", "long enough"}, {"username", "carol"}};
         }),
         Tok::None, 200, {{"user_id", V::string}}},
        {"register with an unknown invitation", "POST", fixed("/v1/register"),
         fixed(R"({"invite":"AAAAA-AAAAA-AAAAA-AAAAA","password":"long enough","username":"dave"})"),
         Tok::None, 403, {{"error", V::string}}},
        {"register a taken name", "POST", fixed("/v1/register"),
         json_body([](Requests& t) {
             // "alice" is already registered by SetUp, so a valid invitation and password still
             // give 409.
             return Json{{"invite", t.h.invite()}, {"password", "long enough"}, {"username", "alice"}};
         }),
         Tok::None, 409, {}},
        {"register a name taken in other case", "POST", fixed("/v1/register"),
         json_body([](Requests& t) {
             // A name that differs only in case also conflicts, while the "login in other case"
             // row expects "Alice" to be refused with 401.
             return Json{{"invite", t.h.invite()}, {"password", "long enough"}, {"username", "ALICE"}};
         }),
         Tok::None, 409, {}},
        {"register a short password", "POST", fixed("/v1/register"),
         json_body([](Requests& t) {
             // "short" has 5 characters and "long enough" has 11; only the password differs from
             // the accepted register row.
             return Json{{"invite", t.h.invite()}, {"password", "short"}, {"username", "erin"}};
         }),
         Tok::None, 400, {}},
        {"register a numeric user name", "POST", fixed("/v1/register"),
         fixed(R"({"invite":"x","password":"long enough","username":5})"), Tok::None, 400, {}},
        {"register without invitation", "POST", fixed("/v1/register"),
         fixed(R"({"password":"long enough","username":"frank"})"), Tok::None, 400, {}},
        {"login", "POST", fixed("/v1/login"),
         json_body([](Requests& t) { return Json{{"password", t.alice.password}, {"username", "alice"}}; }),
         Tok::None, 200, {{"account_token", V::string}, {"user_id", V::string}}},
        {"login with a wrong password", "POST", fixed("/v1/login"),
         fixed(R"({"password":"wrong password","username":"alice"})"), Tok::None, 401, {}},
        {"login as an unknown user", "POST", fixed("/v1/login"),
         fixed(R"({"password":"whatever1","username":"nobody"})"), Tok::None, 401, {}},
        {"login in other case", "POST", fixed("/v1/login"),
         json_body([](Requests& t) { return Json{{"password", t.alice.password}, {"username", "Alice"}}; }),
         Tok::None, 401, {}},
        {"enroll", "POST", fixed("/v1/devices"),
         json_body([](Requests& t) { return t.fresh_enrolment(); }), Tok::None, 200,
         {{"device_id", V::string}, {"device_token", V::string}}},
        {"enroll with an unknown account token", "POST", fixed("/v1/devices"),
         json_body([](Requests& t) {
             // Starts from a valid enrolment so that the replaced account token is the only fault.
             auto j = t.fresh_enrolment();
             // 64 'a' characters make a token that is well-formed in length but never issued.
             j["account_token"] = std::string(64, 'a');
             return j;
         }),
         Tok::None, 401, {}},
        {"enroll with a forged fallback signature", "POST", fixed("/v1/devices"),
         json_body([](Requests& t) {
             auto j = t.fresh_enrolment();
             // Signs the correct text, "fbk:" plus this body's own fallback key, but with bob's
             // identity rather than alice's, so only the signer is wrong.
             j["fallback_sig"] = sign_text(*t.bob.identity, "fbk:" + j["fallback_key"].get<std::string>());
             return j;
         }),
         Tok::None, 400, {}},
        {"device list", "GET", fixed("/v1/devices"), fixed(""), Tok::Alice, 200,
         {{"devices", V::array}}},
        {"upload one-time keys", "PUT", fixed("/v1/keys/otk"),
         json_body([](Requests& t) { return Json{{"keys", {signed_one_time_key(t.alice, 7)}}}; }),
         Tok::Alice, 200, {}},
        {"upload a key signed by another device", "PUT", fixed("/v1/keys/otk"),
         json_body([](Requests& t) { return Json{{"keys", {signed_one_time_key(t.bob, 8)}}}; }),
         Tok::Alice, 400, {}},
        {"upload keys as objects", "PUT", fixed("/v1/keys/otk"),
         fixed(R"({"keys":[{"key_id":"a","key":"b","signature":"c"}]})"), Tok::Alice, 400, {}},
        {"user list", "GET", fixed("/v1/users"), fixed(""), Tok::Alice, 200, {{"users", V::array}}},
        {"one user", "GET", fixed("/v1/users/bob"), fixed(""), Tok::Alice, 200,
         {{"user_id", V::string}, {"devices", V::array}}},
        {"an unknown user", "GET", fixed("/v1/users/nobody"), fixed(""), Tok::Alice, 404, {}},
        {"the empty user name", "GET", fixed("/v1/users/"), fixed(""), Tok::Alice, 404, {}},
        {"claim a bundle", "GET", [](Requests& t) { return "/v1/keys/bundle/" + t.bob.user_id; },
         fixed(""), Tok::Alice, 200, {{"devices", V::array}}},
        {"claim with a user id that is no UUID", "GET", fixed("/v1/keys/bundle/bob"), fixed(""),
         Tok::Alice, 400, {}},
        {"claim for an unknown user", "GET",
         fixed("/v1/keys/bundle/00000000-0000-4000-8000-000000000000"), fixed(""), Tok::Alice,
         404, {}},
        {"post an envelope", "POST", fixed("/v1/messages"),
         json_body([](Requests& t) {
             // The blob has 4 characters, a whole Base64 group; the row at 276 drops one character
             // and expects 400.
             return Json{{"envelopes", {{{"blob", "AAEC"}, {"recipient_device_id", t.bob.device_id}}}}};
         }),
         Tok::Alice, 200, {}},
        {"post to an unknown device", "POST", fixed("/v1/messages"),
         fixed(R"({"envelopes":[{"blob":"AAEC","recipient_device_id":"00000000-0000-4000-8000-000000000000"}]})"),
         Tok::Alice, 404, {}},
        {"post a blob that is not padded Base64", "POST", fixed("/v1/messages"),
         json_body([](Requests& t) {
             // "AAE" has 3 characters, not a multiple of 4, so it cannot be padded Base64; the
             // recipient is the same as in the accepted row.
             return Json{{"envelopes", {{{"blob", "AAE"}, {"recipient_device_id", t.bob.device_id}}}}};
         }),
         Tok::Alice, 400, {}},
        {"post envelopes that are not a list", "POST", fixed("/v1/messages"),
         fixed(R"({"envelopes":{"blob":"AAEC"}})"), Tok::Alice, 400, {}},
        {"fetch the queue", "GET", fixed("/v1/messages"), fixed(""), Tok::Bob, 200,
         {{"envelopes", V::array}}},
        {"acknowledge", "POST", fixed("/v1/messages/ack"), fixed(R"({"message_ids":["x"]})"),
         Tok::Bob, 200, {}},
        {"acknowledge numbers", "POST", fixed("/v1/messages/ack"), fixed(R"({"message_ids":[1]})"),
         Tok::Bob, 400, {}},
        {"upload an attachment", "POST", fixed("/v1/attachments"), fixed("sealed bytes"),
         Tok::Alice, 200, {{"attachment_id", V::string}}},
        {"download an unknown attachment", "GET", fixed("/v1/attachments/" + std::string(64, '0')),
         fixed(""), Tok::Alice, 404, {}},
        {"download with an id of another form", "GET", fixed("/v1/attachments/..%2F..%2Fetc"),
         fixed(""), Tok::Alice, 404, {}},
        {"an unknown route", "GET", fixed("/v1/nothing"), fixed(""), Tok::None, 404, {}},
        {"outside the API", "GET", fixed("/"), fixed(""), Tok::None, 404, {}},
        {"a wrong method", "DELETE", fixed("/v1/messages"), fixed(""), Tok::Alice, 405, {}},
        {"PUT on a POST route", "PUT", fixed("/v1/register"), fixed("{}"), Tok::None, 405, {}},
    };
    // SCOPED_TRACE attaches the row's name to every failure inside this iteration.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Tok::None yields the empty string, which is passed to h.send as the token.
        const std::string token = row.tok == Tok::Alice ? alice.token
                                  : row.tok == Tok::Bob ? bob.token
                                                        : std::string();
        // The path and body functions run here, one row at a time, so rows that register or enroll
        // see what earlier rows left behind.
        auto r = h.send(row.method, row.path(*this), row.body(*this), token);
        EXPECT_EQ(r.status, row.status) << r.body;
        // ASSERT stops the whole table at the first reply that is not an object, because the
        // checks below index r.json.
        ASSERT_TRUE(r.json.is_object()) << "every reply is a JSON object: " << r.body;
        // Every refusal, 4xx or above, must name its cause in a string "error" field.
        if (r.status >= 400) {
            EXPECT_TRUE(r.json.contains("error") && r.json["error"].is_string()) << r.body;
        }
        // Only the listed keys are checked, for presence and JSON type; a reply may carry more
        // keys.
        for (const auto& [key, type] : row.reply) {
            ASSERT_TRUE(r.json.contains(key)) << key << " in " << r.body;
            EXPECT_EQ(r.json[key].type(), type) << key << " in " << r.body;
        }
    }
}

TEST_F(Requests, IdsInRepliesAreCanonicalUuids) {
    // Each id must survive parse-then-print unchanged, so the server sends ids exactly as
    // Uuid::to_string writes them.
    for (const auto& id : {alice.user_id, alice.device_id, bob.user_id, bob.device_id}) {
        auto u = Uuid::parse(id);
        ASSERT_TRUE(u.has_value()) << id;
        EXPECT_EQ(u->to_string(), id);
    }
    EXPECT_NE(alice.device_id, bob.device_id);
}

TEST_F(Requests, EveryTokenRouteRefusesMissingWrongAndRevokedTokens) {
    // Mallory's device is revoked directly through the store, without an HTTP request, and the
    // test stops if revocation returns nothing.
    auto mallory = h.enroll("mallory");
    auto revoked = h.server().store().revoke_device(*Uuid::parse(mallory.device_id), 0);
    ASSERT_TRUE(revoked.has_value());
    const std::vector<std::pair<std::string, std::string>> routes = {
        {"PUT", "/v1/keys/otk"},          {"GET", "/v1/devices"},
        {"GET", "/v1/users"},             {"GET", "/v1/users/bob"},
        {"GET", "/v1/keys/bundle/" + bob.user_id}, {"POST", "/v1/messages"},
        {"GET", "/v1/messages"},          {"POST", "/v1/messages/ack"},
        {"POST", "/v1/attachments"},      {"GET", "/v1/attachments/" + std::string(64, '0')},
    };
    struct TokenCase {
        const char* name;
        std::string header;  // the whole Authorization value; empty: no header
        const char* error;
    };
    // Index 10 is changed to 'b' if it holds 'a', and to 'a' otherwise, so `wrong` always differs
    // from alice's token at exactly one position.
    std::string wrong = alice.token;
    wrong[10] = wrong[10] == 'a' ? 'b' : 'a';
    // A bare token without the "Bearer " prefix counts as missing, not invalid; the expected error
    // text shows which check refused the request.
    const std::vector<TokenCase> cases = {
        {"missing", "", "missing bearer token"},
        {"no scheme", alice.token, "missing bearer token"},
        {"empty bearer", "Bearer ", "missing bearer token"},
        {"one digit changed", "Bearer " + wrong, "invalid token"},
        {"not a token", "Bearer ../../x", "invalid token"},
        {"revoked device", "Bearer " + mallory.token, "device revoked"},
    };
    // A plain httplib client is used instead of h.send so that each case controls the
    // Authorization header exactly, including leaving it out.
    httplib::Client raw("127.0.0.1", h.port());
    for (const auto& [method, path] : routes) {
        for (const auto& c : cases) {
            SCOPED_TRACE(method + " " + path + ": " + c.name);
            httplib::Headers headers;
            if (!c.header.empty()) headers.emplace("Authorization", c.header);
            // Every method other than GET or PUT is sent as POST, with "{}" as the body for PUT
            // and POST.
            auto r = method == "GET"    ? raw.Get(path.c_str(), headers)
                     : method == "PUT"  ? raw.Put(path.c_str(), headers, "{}", "application/json")
                                        : raw.Post(path.c_str(), headers, "{}", "application/json");
            // Stops the test if no reply came at all.
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, 401);
            EXPECT_EQ(Json::parse(r->body, nullptr, false).value("error", ""), c.error);
            // Every 401 must also announce the Bearer scheme.
            EXPECT_EQ(r->get_header_value("WWW-Authenticate"), "Bearer");
        }
    }
    // The scheme name is not case-sensitive.
    httplib::Headers lower{{"Authorization", "bearer " + alice.token}};
    // The same token sent with a lower-case scheme is accepted.
    EXPECT_EQ(raw.Get("/v1/devices", lower)->status, 200);
}

TEST_F(Requests, MalformedBodiesGetAShortJsonErrorAndChangeNothing) {
    struct Case {
        const char* name;
        std::string body;
    };
    // 200 opening and 200 closing brackets; wrapped in the body object at the "nested 200 deep"
    // case, this gives 201 levels, against 127 in NestingBelowTheLimitIsRead.
    std::string deep;
    for (int i = 0; i < 200; ++i) deep += "[";
    for (int i = 0; i < 200; ++i) deep += "]";
    const std::vector<Case> cases = {
        {"empty", ""},
        {"not JSON", "envelopes please"},
        {"truncated", R"({"envelopes":[)"},
        {"trailing bytes", R"({"envelopes":[]} x)"},
        {"two values", R"({"envelopes":[]}{})"},
        {"an array", R"([{"blob":"AAEC"}])"},
        {"a string", R"("envelopes")"},
        {"duplicate key", R"({"envelopes":[],"envelopes":[]})"},
        {"duplicate nested key",
         R"({"envelopes":[{"blob":"AAEC","blob":"AAEC","recipient_device_id":"x"}]})"},
        {"nested 200 deep", R"({"envelopes":)" + deep + "}"},
        {"invalid UTF-8", "{\"envelopes\":[{\"blob\":\"\xff\"}]}"},
        {"null envelopes", R"({"envelopes":null})"},
        {"item not an object", R"({"envelopes":["AAEC"]})"},
        {"blob a number", R"({"envelopes":[{"blob":1,"recipient_device_id":"x"}]})"},
        {"recipient missing", R"({"envelopes":[{"blob":"AAEC"}]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = h.send("POST", "/v1/messages", c.body, alice.token);
        EXPECT_EQ(r.status, 400) << r.body;
        EXPECT_TRUE(r.json.is_object() && r.json["error"].is_string()) << r.body;
        // Limits the whole reply to 200 bytes, so a refusal cannot echo large parts of the input.
        EXPECT_LE(r.body.size(), 200u) << "error replies stay short";
    }
    // Bob's queue must stay empty, showing that no malformed body queued an envelope before it was
    // refused.
    auto queue = h.get("/v1/messages", bob.token);
    EXPECT_TRUE(queue.json["envelopes"].empty());
    // Checks that the server still answers after all the malformed bodies.
    EXPECT_EQ(h.get("/v1/health").status, 200) << "the server still serves";
}

TEST_F(Requests, NestingBelowTheLimitIsRead) {
    // 127 levels of arrays inside the body object: still accepted as JSON, refused only for
    // its type.
    std::string body = R"({"message_ids":)";
    // 126 arrays inside the body object give 127 levels in all.
    for (int i = 0; i < 126; ++i) body += "[";
    for (int i = 0; i < 126; ++i) body += "]";
    body += "}";
    auto r = h.send("POST", "/v1/messages/ack", body, bob.token);
    EXPECT_EQ(r.status, 400);
    // A type error rather than a parse error shows that the parser read the whole depth.
    EXPECT_EQ(r.json.value("error", ""), "invalid type for `message_ids`: expected strings");
}

TEST_F(Requests, UserRecordHoldsWhatTheContactRefreshReads) {
    auto r = h.get("/v1/users/bob", alice.token);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.json["user_id"], bob.user_id);
    ASSERT_EQ(r.json["devices"].size(), 1u);
    const auto& d = r.json["devices"][0];
    EXPECT_EQ(d["device_id"], bob.device_id);
    // Bob's device must be listed under the name "PC".
    EXPECT_EQ(d["name"], "PC");
    EXPECT_EQ(d["ed25519"], bob.ed25519);
    EXPECT_EQ(d["curve25519"], bob.curve25519);

    auto users = h.get("/v1/users", alice.token);
    std::vector<std::string> names;
    for (const auto& u : users.json["users"]) names.push_back(u["username"]);
    // Compares the whole list in order, so no user other than the two from SetUp may appear.
    EXPECT_EQ(names, (std::vector<std::string>{"alice", "bob"}));
}

TEST_F(Requests, NamesWithPathCharactersTravelAsOneSegment) {
    // The name contains '/', ' ', '?', '#' and '%', and each is percent-encoded in the path below
    // as %2F, %20, %3F, %23 and %25; the server must decode them within a single path segment.
    auto odd = h.enroll("a/b ?#%c");
    auto r = h.get("/v1/users/a%2Fb%20%3F%23%25c", alice.token);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json["user_id"], odd.user_id);
    EXPECT_EQ(r.json["username"], "a/b ?#%c");
}

TEST_F(Requests, LongPathsAreRefusedWithoutHarm) {
    // Paths of 6000 and 7000 characters must get a plain 404, and health must still answer
    // afterwards.
    auto r = h.get("/v1/users/" + std::string(6000, 'x'), alice.token);
    EXPECT_EQ(r.status, 404);
    auto far = h.get("/v1/" + std::string(7000, 'y'));
    EXPECT_EQ(far.status, 404);
    EXPECT_EQ(h.get("/v1/health").status, 200);
}

}  // namespace
}  // namespace nimbra::server::testing

namespace nimbra::server::testing {
namespace {

TEST(Logging, NoSecretReachesTheLog) {
    // Shared pointers keep the vector and mutex alive for as long as any copy of the logging
    // lambda held in the options exists.
    auto lines = std::make_shared<std::vector<std::string>>();
    auto mutex = std::make_shared<std::mutex>();
    auto options = test_options();
    options.log_requests = true;
    // Every log line is stored under the lock, so reading the lines at 482 cannot overlap with an
    // append.
    options.log = [lines, mutex](std::string_view line) {
        std::lock_guard lock(*mutex);
        lines->emplace_back(line);
    };
    Harness h(options);
    const std::string invite = h.invite();
    // Registers alice directly with a known invitation and password, so their exact text can be
    // searched for in the log.
    auto reg = h.post("/v1/register", {{"invite", invite}, {"password", "password-of-alice"}, {"username", "alice"}});
    ASSERT_EQ(reg.status, 200);
    auto alice = h.enroll("alice", "PC", false);
    auto login = h.post("/v1/login", {{"password", alice.password}, {"username", "alice"}});
    const std::string account_token = login.json["account_token"];
    h.upload_keys(alice, 1, 1);
    const std::string blob_id =
        h.send("POST", "/v1/attachments", "x", alice.token, "application/octet-stream").json["attachment_id"];
    h.get("/v1/attachments/" + blob_id, alice.token);
    // Sends a token whose first character is replaced by '0'; the check below also looks for the
    // rest of the token, so even part of a refused token must not appear in the log.
    h.get("/v1/devices", "0" + alice.token.substr(1));

    std::lock_guard lock(*mutex);
    // A log with no lines would pass the search below without testing anything, so it must hold at
    // least one line.
    ASSERT_FALSE(lines->empty());
    for (const auto& line : *lines) {
        for (const std::string& secret : {invite, alice.password, account_token, alice.token, blob_id,
                                          alice.token.substr(1)}) {
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
        }
    }
}

}  // namespace
}  // namespace nimbra::server::testing
