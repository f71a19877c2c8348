// Clients that try to stop the server from answering or to make it hold memory: slow heads,
// bodies without a length, huge heads, bodies sent unauthenticated, bytes after an unread body,
// idle connections, parallel large replies, full queues, password guessing. Each test checks
// that a normal client is still answered and, where memory is at stake, the resident size of
// this process (the server runs in it) read from /proc/self/statm.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/rate_limiter.hpp"
#include "raw_client.hpp"
#include "server_harness.hpp"

namespace nimbra::server::testing {
namespace {

ServerOptions few_threads() {
    ServerOptions o = test_options();
    o.threads = 8;
    return o;
}

TEST(Hostile, ClientsTricklingTheirHeadsHoldNoThread) {
    Harness h(few_threads());
    std::vector<std::unique_ptr<Raw>> slow;
    for (int i = 0; i < 64; ++i) {
        slow.push_back(std::make_unique<Raw>(h.port()));
        ASSERT_TRUE(slow.back()->send_all("GET /v1/health HTTP/1.1\r\nHo"));
    }
    EXPECT_EQ(h.get("/v1/health").status, 200);
    // Stopping does not wait for them either (the destructor would hang the test otherwise).
    h.stop();
    for (auto& s : slow) EXPECT_TRUE(s->closed_by_server());
}

TEST(Hostile, ABodyWithoutLengthIsRefusedBeforeItIsRead) {
    Harness h;
    const std::size_t before = resident_bytes();
    Raw raw(h.port());
    ASSERT_TRUE(raw.send_all(head("POST", "/v1/login", {"Content-Type: application/json"})));
    const std::string piece(64 * 1024, 'x');
    std::size_t sent = 0;
    while (sent < 64 * kMiB && !raw.readable() && raw.send_all(piece)) sent += piece.size();
    std::string text;
    EXPECT_EQ(raw.read_reply(&text), 411) << text;
    EXPECT_NE(text.find("Connection: close"), std::string::npos);
    EXPECT_LT(resident_bytes() - std::min(resident_bytes(), before), 16 * kMiB);
}

TEST(Hostile, LoginsWithHugeNamesLeaveNothingBehind) {
    ServerOptions o = test_options();
    o.login_limit = RatePolicy{};
    o.login_address_limit = RatePolicy{1000, 100};
    o.json_limit = 2 * kMiB;
    Harness h(o);
    SKIP_UNLESS_RESIDENT_MEMORY_MEANINGFUL();
    ASSERT_TRUE(g_fixed_mmap_threshold);
    const std::size_t before = resident_bytes();
    for (int i = 0; i < 150; ++i) {
        std::string name(kMiB, 'a');
        name += std::to_string(i);
        auto r = h.post("/v1/login", Json{{"username", name}, {"password", "whatever1"}});
        ASSERT_EQ(r.status, 401) << r.body;
    }
    EXPECT_LT(resident_bytes() - std::min(resident_bytes(), before), 32 * kMiB);
}

TEST(Hostile, LimiterStateIsBoundedWhateverTheKeys) {
    std::int64_t now = 0;
    RateLimiter limiter(RatePolicy{3, 0.001}, [&] { return now; });
    for (int i = 0; i < 3 * static_cast<int>(RateLimiter::kMaxKeys); ++i) {
        (void)limiter.try_acquire("name-" + std::to_string(i));
        if (i % 1000 == 0) ++now;
    }
    EXPECT_LE(limiter.keys(), RateLimiter::kMaxKeys + 1);
    // The most recent keys are the ones kept.
    for (int k = 0; k < 3; ++k) (void)limiter.try_acquire("recent");
    EXPECT_FALSE(limiter.try_acquire("recent").allowed);
}

TEST(Hostile, UnauthorizedBodiesAreRefusedFromTheHead) {
    ServerOptions o = test_options();
    o.attachment_limit = 100 * kMiB;
    Harness h(o);
    const auto alice = h.enroll("alice");
    struct Case {
        std::string name;
        std::string head;
        int status;
    };
    const std::string big = "Content-Length: " + std::to_string(100 * kMiB);
    const std::vector<Case> cases = {
        {"no token", head("POST", "/v1/attachments", {big}), 401},
        {"bad token", head("POST", "/v1/attachments", {big, "Authorization: Bearer nope"}), 401},
        {"waits for 100", head("POST", "/v1/attachments", {big, "Expect: 100-continue"}), 401},
        {"over the limit",
         head("POST", "/v1/attachments",
              {"Content-Length: " + std::to_string(100 * kMiB + 1), "Authorization: Bearer " + alice.token}),
         413},
        {"chunked", head("POST", "/v1/messages", {"Transfer-Encoding: chunked", "Authorization: Bearer " + alice.token}),
         411},
        {"compressed",
         head("POST", "/v1/login", {"Content-Length: 10", "Content-Encoding: gzip"}), 415},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Raw raw(h.port());
        ASSERT_TRUE(raw.send_all(c.head));  // and not a byte of the body
        std::string text;
        EXPECT_EQ(raw.read_reply(&text), c.status) << text;
        EXPECT_NE(text.find("Connection: close"), std::string::npos) << text;
        EXPECT_TRUE(raw.closed_by_server());
    }
}

TEST(Hostile, BytesAfterAnUnreadBodyAreNeverTakenForARequest) {
    Harness h;
    const auto alice = h.enroll("alice");
    const std::string inner =
        "GET /v1/devices HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + alice.token + "\r\n\r\n";
    const std::string length = "Content-Length: " + std::to_string(inner.size());
    struct Case {
        std::string name;
        std::string head;
        int status;
    };
    const std::vector<Case> cases = {
        {"unknown path", head("GET", "/nope", {length}), 404},
        {"wrong method", head("DELETE", "/v1/messages", {length}), 405},
        {"GET with a body", head("GET", "/v1/health", {length}), 200},
        {"no token", head("POST", "/v1/messages", {length}), 401},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Raw raw(h.port());
        ASSERT_TRUE(raw.send_all(c.head));
        EXPECT_EQ(raw.read_reply(), c.status);
        raw.send_all(inner);
        std::string text;
        EXPECT_EQ(raw.read_reply(&text), 0) << "a second reply came: " << text;
    }
}

TEST(Hostile, HugeHeadsGet431WithoutBeingHeld) {
    Harness h;
    const std::size_t before = resident_bytes();
    {
        Raw raw(h.port());
        ASSERT_TRUE(raw.send_all("GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
        std::string lines;
        for (int i = 0; i < 1000; ++i) lines += "X-Filler: " + std::to_string(i) + "\r\n";
        std::size_t sent = 0;
        while (sent < 64000 && !raw.readable() && raw.send_all(lines)) sent += 1000;
        EXPECT_EQ(raw.read_reply(), 431);
    }
    EXPECT_LT(resident_bytes() - std::min(resident_bytes(), before), 16 * kMiB);
    // At the limits: 100 fields pass, 101 do not; one line too long does not either.
    auto fields = [](int n) {
        std::vector<std::string> f;
        for (int i = 1; i < n; ++i) f.push_back("X-F" + std::to_string(i) + ": v");  // + Host
        return f;
    };
    const std::vector<std::pair<std::vector<std::string>, int>> cases = {
        {fields(100), 200},
        {fields(101), 431},
        {{"X-Long: " + std::string(40 * 1024, 'v')}, 431},
    };
    for (const auto& [f, status] : cases) {
        Raw raw(h.port());
        ASSERT_TRUE(raw.send_all(head("GET", "/v1/health", f)));
        EXPECT_EQ(raw.read_reply(), status) << f.size();
    }
    EXPECT_EQ(h.get("/v1/health").status, 200);
}

TEST(Hostile, IdleKeptAliveConnectionsHoldNoThread) {
    ServerOptions o = few_threads();
    o.connections.max_connections_per_address = 2000;
    Harness h(o);
    std::vector<std::unique_ptr<Raw>> idle;
    for (int i = 0; i < 1000; ++i) {
        idle.push_back(std::make_unique<Raw>(h.port()));
        ASSERT_TRUE(idle.back()->send_all(head("GET", "/v1/health")));
        ASSERT_EQ(idle.back()->read_reply(), 200) << i;
    }
    EXPECT_EQ(h.get("/v1/health").status, 200);
    // They stay usable: a second request on the first of them.
    ASSERT_TRUE(idle.front()->send_all(head("GET", "/v1/health")));
    EXPECT_EQ(idle.front()->read_reply(), 200);
}

TEST(Hostile, OneAddressCannotTakeEveryConnection) {
    ServerOptions o = test_options();
    o.connections.max_connections_per_address = 4;
    Harness h(o);
    std::vector<std::unique_ptr<Raw>> mine;
    for (int i = 0; i < 4; ++i) mine.push_back(std::make_unique<Raw>(h.port(), "127.0.0.2"));
    for (auto& m : mine) ASSERT_TRUE(m->send_all(head("GET", "/v1/health")));
    for (auto& m : mine) ASSERT_EQ(m->read_reply(), 200);
    Raw fifth(h.port(), "127.0.0.2");
    EXPECT_EQ(fifth.read_reply(), 503);
    Raw other(h.port(), "127.0.0.3");
    ASSERT_TRUE(other.send_all(head("GET", "/v1/health")));
    EXPECT_EQ(other.read_reply(), 200);
}

TEST(Hostile, ParallelAttachmentDownloadsAreStreamed) {
    ServerOptions o = test_options();
    o.attachment_limit = 16 * kMiB;
    Harness h(o);
    const auto alice = h.enroll("alice");
    std::string bytes(16 * kMiB, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 % 251);
    auto up = h.send("POST", "/v1/attachments", bytes, alice.token, "application/octet-stream");
    ASSERT_EQ(up.status, 200) << up.body;
    const std::string id = up.json["attachment_id"];

    const std::size_t before = resident_bytes();
    std::vector<std::unique_ptr<Raw>> readers;
    for (int i = 0; i < 16; ++i) {
        readers.push_back(std::make_unique<Raw>(h.port()));
        ASSERT_TRUE(readers.back()->send_all(
            head("GET", "/v1/attachments/" + id, {"Authorization: Bearer " + alice.token})));
    }
    SKIP_UNLESS_RESIDENT_MEMORY_MEANINGFUL();
    ASSERT_TRUE(g_fixed_mmap_threshold);
    // Every reply has begun; none fits whole into the sockets' buffers, so all are under way.
    for (auto& r : readers) {
        char c = 0;
        ASSERT_EQ(::recv(r->fd(), &c, 1, 0), 1);
    }
    EXPECT_LT(resident_bytes() - std::min(resident_bytes(), before), 64 * kMiB);
    std::string text;
    readers.front()->read_reply(&text);
    const auto body_at = text.find("\r\n\r\n");
    ASSERT_NE(body_at, std::string::npos);
    EXPECT_TRUE(text.compare(body_at + 4, std::string::npos, bytes) == 0);
}

TEST(Hostile, QueuePagesAreBoundedInBytes) {
    ServerOptions o = test_options();
    o.queue_page_bytes = 64 * 1024;
    Harness h(o);
    const auto alice = h.enroll("alice");
    const auto bob = h.enroll("bob");
    for (int i = 0; i < 4; ++i) h.send_envelope(alice, bob, std::string(40 * 1024, 'e'));
    auto page = h.get("/v1/messages", bob.token);
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.json["envelopes"].size(), 1u);
    EXPECT_TRUE(page.json["more"].get<bool>());
}

TEST(Hostile, QueuesAreCappedPerDevice) {
    struct Case {
        const char* name;
        std::size_t envelopes;
        std::size_t bytes;
    };
    for (const Case c : {Case{"count", 3, SIZE_MAX}, Case{"bytes", SIZE_MAX, 3 * 1400}}) {
        SCOPED_TRACE(c.name);
        ServerOptions o = test_options();
        o.queue_envelopes = c.envelopes;
        o.queue_bytes = c.bytes;
        Harness h(o);
        const auto alice = h.enroll("alice");
        const auto bob = h.enroll("bob");
        for (int i = 0; i < 3; ++i) h.send_envelope(alice, bob, std::string(1000, 'q'));
        const Json one{{"envelopes",
                        Json::array({Json{{"recipient_device_id", bob.device_id},
                                          {"blob", std::string(1336, 'A')}}})}};
        auto full = h.post("/v1/messages", one, alice.token);
        EXPECT_EQ(full.status, 507) << full.body;
        EXPECT_TRUE(full.json.contains("error"));
        auto page = h.get("/v1/messages", bob.token);
        ASSERT_EQ(page.json["envelopes"].size(), 3u);
        const std::string first = page.json["envelopes"][0]["message_id"];
        ASSERT_EQ(h.post("/v1/messages/ack", Json{{"message_ids", {first}}}, bob.token).status, 200);
        EXPECT_EQ(h.post("/v1/messages", one, alice.token).status, 200);
    }
}

TEST(Hostile, AttachmentsHaveAQuotaAndARetention) {
    auto clock = std::make_shared<std::atomic<std::int64_t>>(1'000'000);
    ServerOptions o = test_options();
    o.attachment_quota = 100 * 1024;
    o.attachment_retention_ms = 60'000;
    o.attachment_sweep_ms = 0;
    o.now_ms = [clock] { return clock->load(); };
    Harness h(o);
    const auto alice = h.enroll("alice");
    const auto bob = h.enroll("bob");
    auto upload = [&] {
        return h.send("POST", "/v1/attachments", std::string(60 * 1024, 'z'), alice.token,
                      "application/octet-stream");
    };
    auto first = upload();
    ASSERT_EQ(first.status, 200);
    EXPECT_EQ(upload().status, 507);
    const std::string id = first.json["attachment_id"];
    // An envelope queued after the upload may name the attachment: it stays while queued.
    clock->fetch_add(1);
    const std::string message = h.send_envelope(alice, bob, "names the attachment");
    clock->fetch_add(120'000);
    EXPECT_EQ(h.get("/v1/attachments/" + id, bob.token).status, 200);
    ASSERT_EQ(h.post("/v1/messages/ack", Json{{"message_ids", {message}}}, bob.token).status, 200);
    (void)h.get("/v1/health");  // the acknowledgement's deletion is committed by now
    (void)h.get("/v1/devices", bob.token);
    EXPECT_EQ(h.get("/v1/attachments/" + id, bob.token).status, 404);
    EXPECT_EQ(upload().status, 200) << "the quota is free again";
}

TEST(Hostile, GuessingFromOneAddressDoesNotLockTheUserOut) {
    ServerOptions o = test_options();
    o.login_limit = RatePolicy{};               // 3, then one per 6 s
    o.login_address_limit = RatePolicy{10, 0.001};
    Harness h(o);
    h.enroll("alice");
    auto login_from = [&](const char* source, const std::string& name, const std::string& pw) {
        Raw raw(h.port(), source);
        const std::string body = Json{{"username", name}, {"password", pw}}.dump();
        raw.send_all(head("POST", "/v1/login",
                          {"Content-Type: application/json",
                           "Content-Length: " + std::to_string(body.size())}) + body);
        return raw.read_reply();
    };
    int refused = 0;
    for (int i = 0; i < 6; ++i) refused += login_from("127.0.0.2", "alice", "wrong-guess") == 429;
    EXPECT_EQ(refused, 3);
    EXPECT_EQ(login_from("127.0.0.1", "alice", "password-of-alice"), 200);
    // Many names from one address run into the address's own limit.
    int limited = 0;
    for (int i = 0; i < 12; ++i)
        limited += login_from("127.0.0.3", "name" + std::to_string(i), "wrong-guess") == 429;
    EXPECT_EQ(limited, 2);
}

}  // namespace
}  // namespace nimbra::server::testing
