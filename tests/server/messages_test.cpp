// The envelope queue: all-or-nothing posts, sender fields from the token, oldest first in bounded
// pages, acknowledgements scoped to the caller and idempotent.
#include <gtest/gtest.h>

#include "crypto/base64.hpp"
#include "server_harness.hpp"

namespace nimbra::server::testing {
namespace {

// The blob is the padded base64 of `content`.
Json envelope(const std::string& content, const std::string& to) {
    return {{"blob", base64_encode(content, Padding::Padded)}, {"recipient_device_id", to}};
}

// Every case runs on an in-memory database (reads through the writer) and on a database file
// (reads on their own connections, beside the writer).
class Messages : public ::testing::TestWithParam<bool> {
protected:
    // Bob gets two devices, a desk and a phone, so a test can check that each device has its own
    // queue.
    void SetUp() override {
        alice = h.enroll("alice");
        bob = h.enroll("bob");
        bob_phone = h.enroll("bob", "phone", false);
    }
    // Only fetches and never acknowledges, so the envelopes stay queued for the next fetch.
    Json queue_of(const TestDevice& d) {
        auto r = h.get("/v1/messages", d.token);
        EXPECT_EQ(r.status, 200) << r.body;
        return r.json["envelopes"];
    }
    // A page of 5 lets seven envelopes split into pages of 5 and 2.
    static ServerOptions options() {
        auto o = test_options();
        o.queue_page = 5;
        return o;
    }
    // `folder_` is declared before `h`, so the folder exists when `h` builds its path from it and
    // outlives the harness.
    std::optional<TempFolder> folder_ = GetParam() ? std::make_optional<TempFolder>() : std::nullopt;
    Harness h{options(), folder_ ? folder_->path() + "/nimbra.db" : ":memory:"};
    TestDevice alice, bob, bob_phone;
};

// The sender fields in the body name bob, but the queued entry names alice from her token.
// `message_ids` follow the order of the envelopes. `queued_at` must exceed 1.6e12, which a count
// in seconds would not reach.
TEST_P(Messages, APostQueuesOneRecordPerEnvelopeWithTheSenderFromTheToken) {
    auto r = h.post("/v1/messages",
                    {{"envelopes", {envelope("to desk", bob.device_id), envelope("to phone", bob_phone.device_id)}},
                     // Whatever a client claims about the sender is ignored.
                     {"sender_device_id", bob.device_id},
                     {"sender_username", "bob"}},
                    alice.token);
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(r.json["message_ids"].size(), 2u);

    auto desk = queue_of(bob);
    ASSERT_EQ(desk.size(), 1u);
    const auto& q = desk[0];
    EXPECT_TRUE(q["queue_id"].is_number_integer());
    EXPECT_EQ(q["message_id"], r.json["message_ids"][0]);
    EXPECT_EQ(q["sender_device_id"], alice.device_id);
    EXPECT_EQ(q["sender_curve25519"], alice.curve25519);
    EXPECT_EQ(q["sender_username"], "alice");
    EXPECT_EQ(q["blob"], base64_encode(std::string("to desk"), Padding::Padded));
    EXPECT_TRUE(q["queued_at"].is_number_integer());
    EXPECT_GT(q["queued_at"].get<std::int64_t>(), 1'600'000'000'000);

    auto phone = queue_of(bob_phone);
    ASSERT_EQ(phone.size(), 1u);
    EXPECT_EQ(phone[0]["message_id"], r.json["message_ids"][1]);
    EXPECT_NE(phone[0]["message_id"], q["message_id"]);
}

// The bad envelope sits between two good ones. Each case expects its own status with both of bob's
// queues still empty, so no case depends on an earlier one.
TEST_P(Messages, OneBadRecipientFailsTheWholePostAndQueuesNothing) {
    auto revoked = h.enroll("carol");
    ASSERT_TRUE(h.server().store().revoke_device(*Uuid::parse(revoked.device_id), 0).has_value());
    struct Case {
        const char* name;
        std::string recipient;
        int status;
    };
    const std::vector<Case> cases = {
        {"unknown device", "6b2d1e62-0000-4000-8000-000000000000", 404},
        {"revoked device", revoked.device_id, 410},
        {"not a UUID", "bob", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = h.post("/v1/messages",
                        {{"envelopes", {envelope("first", bob.device_id), envelope("bad", c.recipient),
                                        envelope("third", bob_phone.device_id)}}},
                        alice.token);
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_TRUE(queue_of(bob).empty());
        EXPECT_TRUE(queue_of(bob_phone).empty());
    }
}

// An upper-case UUID still reaches bob, so the recipient is parsed as a UUID rather than matched
// as text.
TEST_P(Messages, RecipientIdsInOtherTextFormsReachTheDevice) {
    std::string upper = bob.device_id;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto r = h.post("/v1/messages", {{"envelopes", {envelope("x", upper)}}}, alice.token);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(queue_of(bob).size(), 1u);
}

// Seven envelopes give a first page of 5 with `more` true. After those 5 are acknowledged, the
// remaining 2 come in order with `more` false.
TEST_P(Messages, TheQueueComesOldestFirstInBoundedPages) {
    std::vector<std::string> ids;
    for (int i = 0; i < 7; ++i) ids.push_back(h.send_envelope(alice, bob, "m" + std::to_string(i)));
    auto first = h.get("/v1/messages", bob.token);
    ASSERT_EQ(first.json["envelopes"].size(), 5u);
    EXPECT_EQ(first.json["more"], true);
    std::vector<std::string> acked;
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(first.json["envelopes"][i]["message_id"], ids[i]);
        acked.push_back(ids[i]);
    }
    ASSERT_EQ(h.post("/v1/messages/ack", {{"message_ids", acked}}, bob.token).json["removed"], 5);
    auto rest = h.get("/v1/messages", bob.token);
    ASSERT_EQ(rest.json["envelopes"].size(), 2u);
    EXPECT_EQ(rest.json["envelopes"][0]["message_id"], ids[5]);
    EXPECT_EQ(rest.json["envelopes"][1]["message_id"], ids[6]);
    EXPECT_EQ(rest.json["more"], false);
}

TEST_P(Messages, UntilAcknowledgedAnEnvelopeComesWithEveryFetch) {
    h.send_envelope(alice, bob, "again");
    EXPECT_EQ(queue_of(bob).size(), 1u);
    EXPECT_EQ(queue_of(bob).size(), 1u);
}

// An acknowledgement from another device, or from the sender, returns 200 with nothing removed. A
// repeated id counts once, and an unknown id is ignored.
TEST_P(Messages, AnAckRemovesOnlyTheCallersOwnEntries) {
    const std::string for_bob = h.send_envelope(alice, bob, "for bob");
    const std::string for_phone = h.send_envelope(alice, bob_phone, "for phone");

    // Another device, even of the same user, cannot remove bob's desk entry.
    auto foreign = h.post("/v1/messages/ack", {{"message_ids", {for_bob}}}, bob_phone.token);
    EXPECT_EQ(foreign.status, 200);
    EXPECT_EQ(foreign.json["removed"], 0);
    auto sender = h.post("/v1/messages/ack", {{"message_ids", {for_bob}}}, alice.token);
    EXPECT_EQ(sender.json["removed"], 0);
    EXPECT_EQ(queue_of(bob).size(), 1u);

    // The same id twice, an unknown id and the caller's own id: only the own one goes.
    auto own = h.post("/v1/messages/ack", {{"message_ids", {for_phone, for_phone, "unknown"}}},
                      bob_phone.token);
    EXPECT_EQ(own.json["removed"], 1);
    EXPECT_TRUE(queue_of(bob_phone).empty());
    EXPECT_EQ(h.post("/v1/messages/ack", {{"message_ids", {for_phone}}}, bob_phone.token).status, 200)
        << "acknowledging again is no error";
    EXPECT_EQ(queue_of(bob).size(), 1u);
}

TEST_P(Messages, AnEmptyListQueuesNothing) {
    auto r = h.post("/v1/messages", {{"envelopes", Json::array()}}, alice.token);
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.json["message_ids"].empty());
}

// This harness uses default storage, not the test parameter, and its limit of 3 makes four
// envelopes too many.
TEST_P(Messages, TooManyEnvelopesInOnePostAreRefused) {
    auto o = test_options();
    o.max_envelopes_per_post = 3;
    Harness small(o);
    auto a = small.enroll("a");
    auto b = small.enroll("b");
    Json list = Json::array();
    for (int i = 0; i < 4; ++i) list.push_back(envelope("x", b.device_id));
    EXPECT_EQ(small.post("/v1/messages", {{"envelopes", list}}, a.token).status, 400);
}

TEST_P(Messages, AnEnvelopeToOnesOwnDeviceCarriesTheOwnName) {
    h.send_envelope(bob, bob_phone, "copy");
    auto q = queue_of(bob_phone);
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0]["sender_username"], "bob");
    EXPECT_EQ(q[0]["sender_device_id"], bob.device_id);
}

// Each body must equal its own re-serialization by `dump()`, so it has no whitespace and its keys
// are in the order `Json` writes them. The non-ASCII name must come back unchanged in the second
// entry, which is zoe's post.
TEST_P(Messages, PagesAndTheUserListAreCompactJsonWithTheirKeysInOrder) {
    const auto zoe = h.enroll("Zoë Ærø");
    for (const TestDevice* from : std::initializer_list<const TestDevice*>{&alice, &zoe})
        ASSERT_EQ(h.post("/v1/messages", {{"envelopes", {envelope("hi", bob.device_id)}}}, from->token).status, 200);
    for (const std::string path : {"/v1/messages", "/v1/users"}) {
        auto r = h.get(path, bob.token);
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.body, r.json.dump()) << path;
    }
    EXPECT_EQ(queue_of(bob).at(1)["sender_username"], "Zoë Ærø");
}

// Acknowledging ids 0 and 2 leaves 1 and 3 across 20 fetches. The restart runs only for the file
// database, since an in-memory one would not keep the queue across it.
TEST_P(Messages, AcknowledgedEntriesStayGoneAcrossFetchesAndARestart) {
    std::vector<std::string> ids;
    for (int i = 0; i < 4; ++i) ids.push_back(h.send_envelope(alice, bob, "m" + std::to_string(i)));
    ASSERT_EQ(h.post("/v1/messages/ack", {{"message_ids", {ids[0], ids[2]}}}, bob.token).json["removed"], 2);
    for (int i = 0; i < 20; ++i) {
        auto q = queue_of(bob);
        ASSERT_EQ(q.size(), 2u);
        EXPECT_EQ(q[0]["message_id"], ids[1]);
        EXPECT_EQ(q[1]["message_id"], ids[3]);
    }
    if (!GetParam()) return;
    h.restart();
    auto q = queue_of(bob);
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(q[0]["message_id"], ids[1]);
}

// Names the two runs "Memory" and "File" after the parameter.
INSTANTIATE_TEST_SUITE_P(Databases, Messages, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "File" : "Memory"; });

}  // namespace
}  // namespace nimbra::server::testing
