// One-time keys and the fallback key: checked uploads, oldest first, each key handed out once
// even under concurrent claims, then the fallback key.
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "crypto/base64.hpp"
#include "crypto/primitives.hpp"
#include "server_harness.hpp"

namespace nimbra::server::testing {
namespace {

// Decodes the key and signature from base64 and returns false if either fails to decode; otherwise
// it checks the Ed25519 signature over the raw bytes of `text`. The tests pass "otk:<key
// id>:<key>" for one-time keys and "fbk:<key>" for the fallback key.
bool verifies(const std::string& ed25519, const std::string& text, const std::string& sig) {
    auto key = base64_decode(ed25519);
    auto s = base64_decode(sig);
    return key && s &&
           ed25519_verify(*key, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                          *s);
}

// `h` is declared before the devices, so the server exists before `SetUp` enrolls alice and then
// bob.
class Keys : public ::testing::Test {
protected:
    void SetUp() override {
        alice = h.enroll("alice");
        bob = h.enroll("bob");
    }
    // Each call is one claim by alice on bob's bundle, so it uses up one of bob's one-time keys or
    // yields his fallback key. It expects bob to have a single device, which holds for every test
    // that calls it.
    Json claim_bob() {
        auto r = h.get("/v1/keys/bundle/" + bob.user_id, alice.token);
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.json["devices"].size(), 1u) << r.body;
        return r.json["devices"][0];
    }
    Harness h;
    TestDevice alice, bob;
};

// Ids 9, 3 and 5 are uploaded in that order, with id 3 padded. `upload_keys` then adds a fourth
// key. The claims must return all four in upload order, with each id, key and signature the same
// as when uploaded.
TEST_F(Keys, ClaimsHandOutTheOldestUploadFirstExactlyAsUploaded) {
    std::vector<Json> sent;
    // Uploaded in an order that is not the key ids' order, some padded.
    for (std::uint64_t id : {9, 3, 5}) sent.push_back(signed_one_time_key(bob, id, id == 3));
    ASSERT_EQ(h.put("/v1/keys/otk", {{"keys", sent}}, bob.token).status, 200);
    // This key is uploaded last, so it is appended last to `sent` and expected from the fourth
    // claim.
    auto more = h.upload_keys(bob, 1, 1);
    sent.push_back(more[0]);

    for (const auto& expected : sent) {
        auto k = claim_bob();
        EXPECT_EQ(k["device_id"], bob.device_id);
        EXPECT_EQ(k["ed25519"], bob.ed25519);
        EXPECT_EQ(k["curve25519"], bob.curve25519);
        EXPECT_EQ(k["key_id"], expected[0]);
        EXPECT_EQ(k["one_time_key"], expected[1]);
        EXPECT_EQ(k["signature"], expected[2]);
        EXPECT_EQ(k["used_fallback"], false);
        EXPECT_TRUE(verifies(bob.ed25519,
                             "otk:" + k["key_id"].get<std::string>() + ":" +
                                 k["one_time_key"].get<std::string>(),
                             k["signature"]));
    }
}

// One key is uploaded and the first claim takes it. Each of the next three claims gets the same
// fallback key and signature, still with a string `key_id`, signed over "fbk:<key>".
TEST_F(Keys, AfterTheLastOneTimeKeyTheSignedFallbackKeyComesAgainAndAgain) {
    h.upload_keys(bob, 1, 1);
    EXPECT_EQ(claim_bob()["used_fallback"], false);
    for (int i = 0; i < 3; ++i) {
        auto k = claim_bob();
        EXPECT_EQ(k["used_fallback"], true);
        EXPECT_EQ(k["one_time_key"], bob.fallback_key);
        EXPECT_EQ(k["signature"], bob.fallback_sig);
        EXPECT_TRUE(k["key_id"].is_string());
        EXPECT_TRUE(verifies(bob.ed25519, "fbk:" + bob.fallback_key, k["signature"]));
    }
}

// Bob's desk has no one-time keys and falls back, while the phone has the one key just uploaded.
// The claim lists both devices in the order they were enrolled.
TEST_F(Keys, AClaimCoversEveryActiveDeviceOfTheUser) {
    auto phone = h.enroll("bob", "phone", false);
    h.upload_keys(phone, 100, 1);
    auto r = h.get("/v1/keys/bundle/" + bob.user_id, alice.token);
    ASSERT_EQ(r.json["devices"].size(), 2u);
    EXPECT_EQ(r.json["devices"][0]["device_id"], bob.device_id);
    EXPECT_EQ(r.json["devices"][0]["used_fallback"], true);
    EXPECT_EQ(r.json["devices"][1]["device_id"], phone.device_id);
    EXPECT_EQ(r.json["devices"][1]["used_fallback"], false);
}

// Key 2 is signed with alice's identity key over bob's text. The upload fails at index 1, and the
// next claim falling back shows that key 1, which was valid, was not stored either.
TEST_F(Keys, AnUploadIsCheckedWholeAndStoresAllOrNothing) {
    auto good = signed_one_time_key(bob, 1);
    auto forged = signed_one_time_key(bob, 2);
    forged[2] = sign_text(*alice.identity, "otk:" + forged[0].get<std::string>() + ":" +
                                               forged[1].get<std::string>());
    auto r = h.put("/v1/keys/otk", {{"keys", {good, forged}}}, bob.token);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json["error"], "keys[1]: signature does not verify");
    EXPECT_EQ(claim_bob()["used_fallback"], true) << "the good key was not stored either";

    struct Case {
        const char* name;
        Json key;
    };
    // The signature was made over id 3, so giving the key another id must fail to verify.
    auto swapped = signed_one_time_key(bob, 3);
    swapped[0] = "AAAAAAAAAAQ";  // signature made over another id
    // 42 base64 characters decode to 31 whole bytes (252 bits), one byte short of a 32-byte key.
    const std::vector<Case> cases = {
        {"two strings", Json::array({"a", "b"})},
        {"four strings", Json::array({"a", "b", "c", "d"})},
        {"a number inside", Json::array({1, good[1], good[2]})},
        {"empty key id", Json::array({"", good[1], good[2]})},
        {"key id too long", Json::array({std::string(65, 'k'), good[1], good[2]})},
        {"key of 31 bytes", Json::array({good[0], good[1].get<std::string>().substr(0, 42), good[2]})},
        {"signature over another key id", swapped},
    };
    // Each malformed key is sent alone, so the 400 comes from that key and not from another one in
    // the same upload.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(h.put("/v1/keys/otk", {{"keys", {c.key}}}, bob.token).status, 400);
    }
}

// A repeated id within one upload gets 409 and stores nothing, because the single upload of `k`
// that follows succeeds. A fresh key reusing stored id 1 also gets 409, but carol may use id 1 on
// her own device.
TEST_F(Keys, AKeyIdIsHeldOnce) {
    auto k = signed_one_time_key(bob, 1);
    EXPECT_EQ(h.put("/v1/keys/otk", {{"keys", {k, k}}}, bob.token).status, 409);
    EXPECT_EQ(h.put("/v1/keys/otk", {{"keys", {k}}}, bob.token).status, 200);
    auto again = signed_one_time_key(bob, 1);
    EXPECT_EQ(h.put("/v1/keys/otk", {{"keys", {again}}}, bob.token).status, 409);
    auto other = h.enroll("carol");
    auto same_id = signed_one_time_key(other, 1);
    EXPECT_EQ(h.put("/v1/keys/otk", {{"keys", {same_id}}}, other.token).status, 200)
        << "ids are per device";
}

// Eight threads each claim 8 times, 64 claims for 40 keys, so exactly 40 distinct ids and 24
// fallbacks must come out. Each thread uses its own client.
TEST_F(Keys, ConcurrentClaimsNeverShareAOneTimeKey) {
    constexpr int kKeys = 40;
    constexpr int kThreads = 8;
    constexpr int kClaimsEach = 8;  // 64 claims for 40 keys
    auto sent = h.upload_keys(bob, 1, kKeys);

    std::mutex mutex;
    std::vector<std::string> handed_out;
    int fallbacks = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            httplib::Client c("127.0.0.1", h.port());
            httplib::Headers auth{{"Authorization", "Bearer " + alice.token}};
            for (int i = 0; i < kClaimsEach; ++i) {
                auto r = c.Get(("/v1/keys/bundle/" + bob.user_id).c_str(), auth);
                ASSERT_TRUE(r);
                ASSERT_EQ(r->status, 200);
                auto k = Json::parse(r->body)["devices"][0];
                // The counter and the id list are shared by every thread, so each update happens
                // under the lock.
                std::lock_guard lock(mutex);
                if (k["used_fallback"].get<bool>()) ++fallbacks;
                else handed_out.push_back(k["key_id"]);
            }
        });
    }
    for (auto& t : threads) t.join();

    // The set drops repeats, so equal sizes mean no id was handed out twice. Equality with the
    // uploaded ids means every key went to exactly one claim.
    std::set<std::string> unique(handed_out.begin(), handed_out.end());
    EXPECT_EQ(handed_out.size(), static_cast<std::size_t>(kKeys));
    EXPECT_EQ(unique.size(), handed_out.size()) << "a one-time key went out twice";
    EXPECT_EQ(fallbacks, kThreads * kClaimsEach - kKeys);
    std::set<std::string> uploaded;
    for (const auto& k : sent) uploaded.insert(k[0].get<std::string>());
    EXPECT_EQ(unique, uploaded);
}

// `stored` counts this upload's keys, while `one_time_keys` counts the keys still waiting. After
// one claim, an empty upload succeeds and reports 1.
TEST_F(Keys, UploadReportsHowManyKeysWait) {
    auto r = h.put("/v1/keys/otk", {{"keys", {signed_one_time_key(bob, 1), signed_one_time_key(bob, 2)}}},
                   bob.token);
    EXPECT_EQ(r.json["stored"], 2);
    EXPECT_EQ(r.json["one_time_keys"], 2);
    claim_bob();
    r = h.put("/v1/keys/otk", {{"keys", Json::array()}}, bob.token);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json["one_time_keys"], 1);
}

// A device holds a bounded number of unclaimed keys, far above the 50 a client publishes: a
// full upload of the largest size fits, an upload past the bound is refused whole, and claims
// make room again.
TEST_F(Keys, TheKeysHeldPerDeviceAreBounded) {
    // The first upload fills the device to exactly the cap.
    const std::size_t cap = ServerOptions{}.max_one_time_keys;
    ASSERT_EQ(cap, 1000u);
    std::vector<Json> keys;
    for (std::uint64_t id = 1; id <= cap; ++id) keys.push_back(signed_one_time_key(bob, id));
    auto r = h.put("/v1/keys/otk", {{"keys", keys}}, bob.token);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json["one_time_keys"], cap);

    auto upload = [&](std::uint64_t first, int n) {
        std::vector<Json> more;
        for (int i = 0; i < n; ++i) more.push_back(signed_one_time_key(bob, first + static_cast<std::uint64_t>(i)));
        return h.put("/v1/keys/otk", {{"keys", more}}, bob.token);
    };
    struct Case {
        const char* name;
        int claims_before;
        std::uint64_t first_id;
        int keys;
        int status;
    };
    // The cases share state and must run in this order. Full at 1000, one more is refused. One
    // claim leaves 999, and 2 keys would make 1001, so that is refused. One key then fits, back at
    // 1000. It reuses id 2000, which shows the refused uploads stored nothing; otherwise it would
    // get 409. A further key is refused again.
    const std::vector<Case> cases = {
        {"one past the bound", 0, 2000, 1, 507},
        {"two into the room of one", 1, 2000, 2, 507},
        {"one into the room of one", 0, 2000, 1, 200},
        {"full again", 0, 3000, 1, 507},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (int i = 0; i < c.claims_before; ++i) EXPECT_EQ(claim_bob()["used_fallback"], false);
        auto reply = upload(c.first_id, c.keys);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        // A refusal carries the error text, and an accepted upload reports the count back at the
        // cap.
        if (c.status == 507)
            EXPECT_EQ(reply.json["error"], "a device holds at most 1000 one-time keys");
        else
            EXPECT_EQ(reply.json["one_time_keys"], cap);
    }
}

}  // namespace
}  // namespace nimbra::server::testing
