// Clients that try to stop the server from answering or to make it hold memory: slow heads,
// bodies without a length, huge heads, bodies sent unauthenticated, bytes after an unread body,
// idle connections, parallel large replies, full queues, password guessing. Each test checks
// that a normal client is still answered and, where memory is at stake, the resident size of
// this process (the server runs in it) read from /proc/self/statm.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/base64.hpp"
#include "raw_client.hpp"
#include "resident_memory.hpp"
#include "server/hashing_queue.hpp"
#include "server/rate_limiter.hpp"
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
    o.small_body_limit = 2 * kMiB;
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

// Uploads under way hold a piece each, not their bodies: every body is sent but for its last
// byte and taken in by the server before the resident size is read; and storing a body holds a
// piece of it, not the whole. The database is a file, as when served: in memory it would hold
// the blobs.
TEST(Hostile, ParallelAttachmentUploadsAreSpooled) {
    constexpr int kUploads = 8;
    constexpr std::size_t kSize = 16 * kMiB;
    TempFolder dir;
    ServerOptions o = test_options();
    o.attachment_limit = kSize;
    o.spool_folder = dir.path();
    Harness h(o, dir.path() + "/nimbra.db");
    const auto alice = h.enroll("alice");
    std::string body(kSize, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 131 % 251);
    SKIP_UNLESS_RESIDENT_MEMORY_MEANINGFUL();
    ASSERT_TRUE(g_fixed_mmap_threshold);

    const std::size_t before = resident_bytes();
    std::atomic<std::size_t> peak{before};
    std::atomic<bool> storing{false};
    std::atomic<bool> done{false};
    std::thread sampler([&] {
        while (!done.load()) {
            if (storing.load()) peak.store(std::max(peak.load(), resident_bytes()));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    std::vector<std::unique_ptr<Raw>> uploads;
    for (int i = 0; i < kUploads; ++i) {
        uploads.push_back(std::make_unique<Raw>(h.port()));
        ASSERT_TRUE(uploads.back()->send_all(
            head("POST", "/v1/attachments",
                 {"Content-Type: application/octet-stream", "Content-Length: " + std::to_string(kSize),
                  "Authorization: Bearer " + alice.token}) +
            body.substr(0, kSize - 1)));
    }
    for (int wait = 0; wait < 500; ++wait) {
        if (std::all_of(uploads.begin(), uploads.end(), [](const auto& u) { return u->unacknowledged() == 0; }))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::size_t held = resident_bytes() - std::min(resident_bytes(), before);
    storing.store(true);
    for (auto& u : uploads) ASSERT_TRUE(u->send_all(body.substr(kSize - 1)));
    for (auto& u : uploads) {
        std::string text;
        EXPECT_EQ(u->read_reply(&text), 200) << text.substr(0, 200);
        EXPECT_NE(text.find("\"size\":" + std::to_string(kSize)), std::string::npos) << text.substr(0, 200);
    }
    done.store(true);
    sampler.join();
    const std::size_t grown = peak.load() - std::min(peak.load(), before);
    ::testing::Test::RecordProperty("held_mib", static_cast<int>(held / kMiB));
    ::testing::Test::RecordProperty("peak_growth_mib", static_cast<int>(grown / kMiB));
    std::printf("resident growth with %d uploads of %zu MiB under way: %zu MiB; peak while stored: %zu MiB\n",
                kUploads, kSize / kMiB, held / kMiB, grown / kMiB);
    // Held whole, the bodies would be 128 MiB; storing one built it in memory, twice over.
    EXPECT_LT(held, 32 * kMiB);
    EXPECT_LT(grown, kSize);
    auto stored = h.server().store().attachment_bytes(*Uuid::parse(alice.device_id));
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(*stored, kUploads * kSize);
}

// The status of a reply that has begun to arrive, read without taking it: 0 when none came.
int status_begun(const Raw& raw) {
    if (!raw.readable(20000)) return 0;
    // "HTTP/1.1 503": twelve bytes, and the end that atoi stops at.
    char text[13] = {};
    const auto head = sizeof text - 1;
    if (::recv(raw.fd(), text, head, MSG_PEEK) != static_cast<ssize_t>(head)) return 0;
    return std::atoi(text + 9);
}

// Readers who ask for a full queue page and read nothing, from several addresses: every page is
// built whole, and what those not taken hold together is bounded; the rest are refused, small
// replies still go out, and once the readers go a page is served again.
TEST(Hostile, RepliesNobodyReadsHoldBoundedMemory) {
    constexpr int kReaders = 96;
    Harness h(test_options());
    const auto alice = h.enroll("alice");
    // About 4 MiB of envelope text: one full page.
    for (int i = 0; i < 6; ++i) h.send_envelope(alice, alice, std::string(600 * 1024, static_cast<char>('a' + i)));
    const std::size_t page = h.get("/v1/messages", alice.token).body.size();
    ASSERT_GT(page, 3 * kMiB);

    const std::size_t before = resident_bytes();
    std::vector<std::unique_ptr<Raw>> readers;
    for (int i = 0; i < kReaders; ++i) {
        const std::string source = "127.0.0." + std::to_string(2 + i % 4);
        readers.push_back(std::make_unique<Raw>(h.port(), source.c_str(), 4096));
        ASSERT_TRUE(readers.back()->send_all(head("GET", "/v1/messages", {"Authorization: Bearer " + alice.token})));
    }
    int served = 0;
    int refused = 0;
    for (auto& r : readers) {
        const int status = status_begun(*r);
        EXPECT_TRUE(status == 200 || status == 503) << status;
        if (status == 200) ++served;
        if (status == 503) ++refused;
    }
    const std::size_t held = resident_bytes() - std::min(resident_bytes(), before);
    std::printf("%d pages of %zu KiB asked for and not read: %d begun, %d refused, resident growth %zu MiB\n",
                kReaders, page / 1024, served, refused, held / kMiB);
    EXPECT_GT(served, 0);
    EXPECT_EQ(h.get("/v1/health").status, 200);
    EXPECT_EQ(h.get("/v1/devices", alice.token).status, 200);
    if (kResidentMemoryMeaningful) {
        ASSERT_TRUE(g_fixed_mmap_threshold);
        // Held whole, the pages would take kReaders times 4 MiB; within the budget, a few of them.
        EXPECT_LT(held, 64 * kMiB);
    }
    readers.clear();
    Reply again;
    for (int attempt = 0; attempt < 200 && again.status != 200; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        again = h.get("/v1/messages", alice.token);
    }
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.body.size(), page);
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

// A device that is never used again (a lost computer) fills its queue; its user's other devices
// must still be reachable. The post is queued where there is room and names the devices it
// skipped; only a post that fits nowhere is refused.
TEST(Hostile, AFullQueueDoesNotKeepAUsersOtherDevicesFromTheirEnvelopes) {
    ServerOptions o = test_options();
    o.queue_envelopes = 3;
    Harness h(o);
    const auto alice = h.enroll("alice");
    const auto lost = h.enroll("bob", "lost PC");
    const auto phone = h.enroll("bob", "phone", false);
    const auto alice_laptop = h.enroll("alice", "laptop", false);
    for (int i = 0; i < 3; ++i) h.send_envelope(alice, lost, "unread " + std::to_string(i));
    auto envelope = [](const TestDevice& to, const std::string& text) {
        return Json{{"blob", base64_encode(text, Padding::Padded)}, {"recipient_device_id", to.device_id}};
    };
    struct Case {
        const char* why;
        std::vector<const TestDevice*> targets;
        int status;
        std::vector<const TestDevice*> skipped;
    };
    const std::vector<Case> cases = {
        {"the full device first", {&lost, &phone, &alice_laptop}, 200, {&lost}},
        {"the full device last", {&phone, &lost}, 200, {&lost}},
        {"twice to the full device", {&lost, &phone, &lost}, 200, {&lost}},
        {"only the full device", {&lost}, 507, {}},
        {"no full device", {&phone}, 200, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        Json list = Json::array();
        std::size_t to_phone = 0;
        for (const auto* t : c.targets) {
            list.push_back(envelope(*t, c.why));
            to_phone += t == &phone ? 1 : 0;
        }
        auto r = h.post("/v1/messages", Json{{"envelopes", list}}, alice.token);
        ASSERT_EQ(r.status, c.status) << r.body;
        if (c.status != 200) {
            EXPECT_NE(r.json["error"].get<std::string>().find(lost.device_id), std::string::npos) << r.body;
            continue;
        }
        Json skipped = Json::array();
        for (const auto* t : c.skipped) skipped.push_back(t->device_id);
        EXPECT_EQ(r.json["full_devices"], skipped) << r.body;
        const auto queued = std::count_if(c.targets.begin(), c.targets.end(),
                                          [&](const TestDevice* t) { return t != &lost; });
        EXPECT_EQ(r.json["message_ids"].size(), static_cast<std::size_t>(queued)) << r.body;
        // The phone reads and acknowledges what came, so that its own queue never fills.
        const Json page = h.get("/v1/messages", phone.token).json["envelopes"];
        EXPECT_EQ(page.size(), to_phone);
        Json read = Json::array();
        for (const auto& e : page) read.push_back(e["message_id"]);
        ASSERT_EQ(h.post("/v1/messages/ack", Json{{"message_ids", read}}, phone.token).status, 200);
    }
    EXPECT_EQ(h.get("/v1/messages", lost.token).json["envelopes"].size(), 3u);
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

// The order of the hashing queue: with its one slot taken and its waiting line full of clients
// whose sign-ins failed lately, a clean client takes the newest one's place (refused at once)
// and gets the slot next, before the older waiter.
TEST(Hostile, TheHashingQueueServesCleanClientsFirst) {
    using namespace std::chrono_literals;
    HashingQueue queue(1, 2, 10s);
    auto held = queue.acquire(HashingLine::Clean);
    ASSERT_TRUE(held.has_value());
    std::mutex mutex;
    std::vector<std::string> order;
    auto waiter = [&](std::string name, HashingLine line) {
        return std::thread([&, name, line] {
            auto slot = queue.acquire(line);
            std::lock_guard lock(mutex);
            order.push_back(name + (slot ? " served" : " refused"));
        });
    };
    // Each waiter is in line before the next one comes.
    auto settle = [&](std::size_t waiting) {
        for (int i = 0; i < 1000 && queue.waiting_now() != waiting; ++i) std::this_thread::sleep_for(10ms);
    };
    std::vector<std::thread> threads;
    threads.push_back(waiter("older failing", HashingLine::RecentlyFailing));
    settle(1);
    threads.push_back(waiter("newer failing", HashingLine::RecentlyFailing));
    settle(2);
    threads.push_back(waiter("clean", HashingLine::Clean));
    for (int i = 0; i < 1000; ++i) {  // until the clean one has taken a place
        {
            std::lock_guard lock(mutex);
            if (!order.empty()) break;
        }
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(queue.acquire(HashingLine::RecentlyFailing).has_value()) << "the line is full";
    held.reset();
    for (auto& t : threads) t.join();
    const std::vector<std::string> expected = {"newer failing refused", "clean served", "older failing served"};
    EXPECT_EQ(order, expected);
}

// Password guessing from many addresses, each address within its own limits, at the real
// hashing cost: the guesses compete for hashing among themselves. Signed-in requests and the
// requests refused before any hashing (unusable invitations) are answered as if nothing went
// on, the real user's sign-in from an address that has not been failing gets through, and a
// guess that finds the hashing queue full is told at once to come back later.
TEST(Hostile, APasswordGuessingStormLeavesEveryoneElseTheirTurn) {
    ServerOptions o = test_options();
    o.password_cost = PasswordCost::Interactive;
    // Enough hashing for every storm address to have failed within the warm-up on a slow machine.
    o.hashing_slots = 4;
    o.login_limit = RatePolicy{0, 0};
    o.login_address_limit = RatePolicy{0, 0};
    Harness h(o);
    const auto alice = h.enroll("alice");
    const std::string used = h.invite();
    ASSERT_EQ(h.post("/v1/register", Json{{"invite", used}, {"username", "bob"}, {"password", "password-of-bob"}})
                  .status,
              200);

    auto request = [&](const char* source, const std::string& method, const std::string& path,
                       const std::string& body, const std::string& token, std::string* text) {
        Raw raw(h.port(), source);
        std::vector<std::string> fields = {"Content-Type: application/json",
                                           "Content-Length: " + std::to_string(body.size())};
        if (!token.empty()) fields.push_back("Authorization: Bearer " + token);
        if (!raw.send_all(head(method, path, fields) + body)) return 0;
        return raw.read_reply(text);
    };
    using Clock = std::chrono::steady_clock;
    auto seconds_since = [](Clock::time_point t) {
        return std::chrono::duration<double>(Clock::now() - t).count();
    };

    constexpr int kAddresses = 24;  // 127.0.0.2 to 127.0.0.25
    constexpr int kClientsPerAddress = 8;
    // Each client goes on until the others are done, within bounds of its own.
    constexpr int kRequestsPerClient = 2000;
    constexpr double kStormSeconds = 40;
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::vector<bool> failed(kAddresses, false);
    int failures = 0;
    int busy = 0;
    int busy_without_retry_after = 0;
    int other = 0;
    double slowest_busy = 0;
    std::vector<std::thread> storm;
    for (int a = 0; a < kAddresses; ++a) {
        for (int k = 0; k < kClientsPerAddress; ++k) {
            storm.emplace_back([&, a, k] {
                const std::string source = "127.0.0." + std::to_string(a + 2);
                const auto began = Clock::now();
                for (int i = 0; i < kRequestsPerClient && !stop.load() && seconds_since(began) < kStormSeconds;
                     ++i) {
                    // Known and unknown names alike: both cost a hash.
                    const std::string name = (i + k) % 2 == 0 ? "alice" : "nobody" + std::to_string(a);
                    const std::string body = Json{{"password", "guess-" + std::to_string(i)}, {"username", name}}.dump();
                    const auto start = Clock::now();
                    std::string text;
                    const int status = request(source.c_str(), "POST", "/v1/login", body, {}, &text);
                    const double took = seconds_since(start);
                    // Turned away, it comes back at once, and keeps the waiting line full.
                    if (status == 503) std::this_thread::sleep_for(std::chrono::milliseconds(250));
                    std::lock_guard lock(mutex);
                    if (status == 401) {
                        ++failures;
                        failed[static_cast<std::size_t>(a)] = true;
                    } else if (status == 503) {
                        // Turned away, the address waits in the second line from now on too.
                        failed[static_cast<std::size_t>(a)] = true;
                        ++busy;
                        slowest_busy = std::max(slowest_busy, took);
                        const auto end = text.find("\r\n\r\n");
                        if (text.find("Retry-After: ") > end || text.find("\"error\"", end) == std::string::npos)
                            ++busy_without_retry_after;
                    } else {
                        ++other;
                    }
                }
            });
        }
    }
    // Every storm address has failed or been turned away at least once before the others come.
    const auto warm = Clock::now();
    bool all_failed = false;
    while (!all_failed && seconds_since(warm) < kStormSeconds / 2) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::lock_guard lock(mutex);
        all_failed = std::count(failed.begin(), failed.end(), true) == kAddresses;
    }
    EXPECT_TRUE(all_failed) << "after " << seconds_since(warm) << " s, " << failures << " hashed";
    // The guesses that took places in the first line before their addresses were turned away
    // are served before any other: once as many more have been judged, none is left there.
    int judged_then = 0;
    {
        std::lock_guard lock(mutex);
        judged_then = failures;
    }
    const int first_line_places = static_cast<int>(o.hashing_slots + o.hashing_waiters);
    bool drained = false;
    while (!drained && seconds_since(warm) < kStormSeconds / 2) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::lock_guard lock(mutex);
        drained = failures >= judged_then + first_line_places;
    }
    EXPECT_TRUE(drained) << "after " << seconds_since(warm) << " s, " << failures << " hashed";

    struct Case {
        const char* name;
        std::string method;
        std::string path;
        Json body;
        std::string token;
        int status;
        double within_s;
    };
    const std::vector<Case> cases = {
        {"signed-in request", "GET", "/v1/devices", nullptr, alice.token, 200, 2},
        {"unknown invitation", "POST", "/v1/register",
         Json{{"invite", "AAAAA-AAAAA-AAAAA-AAAAA"}, {"password", "long enough"}, {"username", "carol"}}, {}, 403, 2},
        {"used invitation", "POST", "/v1/register",
         Json{{"invite", used}, {"password", "long enough"}, {"username", "carol"}}, {}, 403, 2},
        {"the real user's sign-in", "POST", "/v1/login",
         Json{{"password", alice.password}, {"username", "alice"}}, {}, 200, 5},
        {"signed-in request again", "GET", "/v1/devices", nullptr, alice.token, 200, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto start = Clock::now();
        std::string text;
        EXPECT_EQ(request("127.0.0.1", c.method, c.path, c.body.is_null() ? "" : c.body.dump(), c.token, &text),
                  c.status)
            << text;
        EXPECT_LT(seconds_since(start), c.within_s);
    }
    stop = true;
    for (auto& t : storm) t.join();
    // Guesses were hashed and judged; the addresses turned away before any was are in the
    // second line as much as those whose guess failed.
    EXPECT_GT(failures, 0);
    EXPECT_GT(busy, 0) << "the hashing queue never filled";
    EXPECT_EQ(busy_without_retry_after, 0);
    EXPECT_LT(slowest_busy, 2.0) << "a full queue answers at once";
    EXPECT_EQ(other, 0);
}

// Guessing from many fresh addresses at once, with one hash at a time: most guesses are turned
// away before any hash, and those addresses must not keep counting as clean, or their retries
// fill the first line for as long as it takes to hash one guess from each of them and every real
// user's sign-in is turned away meanwhile.
// The `--threads` workers are for requests that may wait long. With the only one of them
// hashing guesses back to back, a signed-in device's queue reads are answered between two
// hashes' ends, not each after one.
TEST(Hostile, SignedInRequestsDoNotWaitForTheWorkersOfSignIns) {
    ServerOptions o = test_options();
    o.password_cost = PasswordCost::Interactive;
    o.threads = 1;
    o.login_address_limit = RatePolicy{0, 0};
    Harness h(o);
    const auto alice = h.enroll("alice");

    std::atomic<bool> stop{false};
    std::atomic<int> guesses{0};
    std::thread guessing([&] {
        httplib::Client c("127.0.0.1", h.port());
        c.set_read_timeout(30);
        const std::string body = Json{{"username", "alice"}, {"password", "a wrong guess"}}.dump();
        for (int i = 0; i < 200 && !stop.load(); ++i) {
            auto r = c.Post("/v1/login", body, "application/json");
            if (!r || r->status != 401) break;
            ++guesses;
        }
    });
    // Hashing is under way once the first guess is answered; the next follows at once.
    for (int i = 0; i < 3000 && guesses.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GT(guesses.load(), 0);

    const int before = guesses.load();
    for (int i = 0; i < 5; ++i) ASSERT_EQ(h.get("/v1/messages", alice.token).status, 200);
    const int during = guesses.load() - before;
    stop = true;
    guessing.join();
    // Waiting behind the hashes, each read would span one: at least four guesses end meanwhile.
    EXPECT_LE(during, 2) << "guesses answered while five queue reads were";
}

TEST(Hostile, GuessesTurnedAwayDoNotKeepTheFirstLineFull) {
    ServerOptions o = test_options();
    o.password_cost = PasswordCost::Interactive;
    o.login_limit = RatePolicy{0, 0};
    o.login_address_limit = RatePolicy{0, 0};
    o.hashing_slots = 1;
    o.hashing_waiters = 4;
    Harness h(o);
    const auto alice = h.enroll("alice");

    using Clock = std::chrono::steady_clock;
    auto seconds_since = [](Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); };
    auto login = [&](const std::string& source, const std::string& password) {
        Raw raw(h.port(), source.c_str());
        const std::string body = Json{{"password", password}, {"username", "alice"}}.dump();
        if (!raw.send_all(head("POST", "/v1/login", {"Content-Type: application/json",
                                                     "Content-Length: " + std::to_string(body.size())}) +
                          body))
            return 0;
        return raw.read_reply();
    };

    constexpr int kAddresses = 120;  // 127.0.0.2 to 127.0.0.121
    constexpr double kStormSeconds = 30;
    std::atomic<bool> stop{false};
    std::atomic<int> busy{0};
    std::atomic<int> judged{0};
    std::vector<std::thread> storm;
    for (int a = 0; a < kAddresses; ++a) {
        storm.emplace_back([&, a] {
            const std::string source = "127.0.0." + std::to_string(a + 2);
            const auto began = Clock::now();
            for (int i = 0; i < 1000 && !stop.load() && seconds_since(began) < kStormSeconds; ++i) {
                const int status = login(source, "guess-" + std::to_string(i));
                if (status == 401) ++judged;
                if (status == 503) {
                    ++busy;
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
            }
        });
    }
    // The storm has met a full queue, and the guesses that took the first line's places before
    // any address was turned away have been judged, before the real users come (on a slow
    // machine that takes several hashes' time).
    const auto warm = Clock::now();
    const int first_line_places = static_cast<int>(o.hashing_slots + o.hashing_waiters);
    while ((busy.load() == 0 || judged.load() < first_line_places) && seconds_since(warm) < kStormSeconds / 2)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (int u = 0; u < 3; ++u) {
        SCOPED_TRACE(u);
        const auto start = Clock::now();
        EXPECT_EQ(login("127.0.2." + std::to_string(u + 1), alice.password), 200);
        EXPECT_LT(seconds_since(start), 5.0);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    stop = true;
    for (auto& t : storm) t.join();
    EXPECT_GT(busy.load(), 0) << "the hashing queue never filled";
}

// An upload whose announced length cannot fit in what is left of its account's quota is
// refused from its head, whichever of the account's devices sends it: the body is never sent.
TEST(Hostile, UploadsPastTheQuotaAreRefusedFromTheHead) {
    ServerOptions o = test_options();
    o.attachment_limit = 100 * kMiB;
    o.attachment_quota = kMiB;
    Harness h(o);
    const auto pc = h.enroll("alice");
    const auto phone = h.enroll("alice", "phone", false);
    ASSERT_EQ(h.send("POST", "/v1/attachments", std::string(600 * 1024, 'a'), pc.token,
                     "application/octet-stream").status,
              200);
    struct Case {
        const char* name;
        const TestDevice* device;
        std::size_t announced;
    };
    const std::vector<Case> cases = {
        {"past what is left", &phone, 600 * 1024},
        {"one byte past what is left", &pc, 424 * 1024 + 1},
        {"past the whole quota", &phone, 96 * kMiB},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Raw raw(h.port());
        ASSERT_TRUE(raw.send_all(head("POST", "/v1/attachments",
                                      {"Content-Type: application/octet-stream",
                                       "Content-Length: " + std::to_string(c.announced),
                                       "Authorization: Bearer " + c.device->token})));
        std::string text;
        EXPECT_EQ(raw.read_reply(&text), 507) << text;
        EXPECT_NE(text.find("attachment quota of the account reached"), std::string::npos) << text;
        EXPECT_NE(text.find("Connection: close"), std::string::npos) << text;
        EXPECT_TRUE(raw.closed_by_server());
    }
    // What is left still fits exactly.
    EXPECT_EQ(h.send("POST", "/v1/attachments", std::string(424 * 1024, 'b'), phone.token,
                     "application/octet-stream").status,
              200);
}

// Sign-in, registration, enrolment and the session check take a few KiB at most: a larger
// announced body is refused from the head, never read; one at the bound is read and judged.
TEST(Hostile, SmallRequestsAnnouncingLargeBodiesAreRefusedFromTheHead) {
    Harness h;
    const auto alice = h.enroll("alice");
    const std::size_t bound = ServerOptions{}.small_body_limit;
    ASSERT_EQ(bound, 8u * 1024);
    struct Case {
        const char* name;
        std::string method;
        std::string path;
        std::string token;
    };
    const std::vector<Case> cases = {
        {"login", "POST", "/v1/login", {}},
        {"registration", "POST", "/v1/register", {}},
        {"enrolment", "POST", "/v1/devices", {}},
        {"session check", "GET", "/v1/devices", alice.token},
    };
    for (const auto& c : cases) {
        for (const std::size_t announced : {kMiB, bound + 1}) {
            SCOPED_TRACE(std::string(c.name) + " announcing " + std::to_string(announced));
            Raw raw(h.port());
            std::vector<std::string> fields = {"Content-Type: application/json",
                                               "Content-Length: " + std::to_string(announced)};
            if (!c.token.empty()) fields.push_back("Authorization: Bearer " + c.token);
            ASSERT_TRUE(raw.send_all(head(c.method, c.path, fields)));
            std::string text;
            EXPECT_EQ(raw.read_reply(&text), 413) << text;
            EXPECT_NE(text.find("Connection: close"), std::string::npos) << text;
            EXPECT_TRUE(raw.closed_by_server());
        }
    }
    // At the bound: read whole and judged on its content.
    std::string body = Json{{"password", "wrong-guess"}, {"username", "alice"}}.dump();
    body.insert(1, bound - body.size(), ' ');
    auto r = h.send("POST", "/v1/login", body, {});
    EXPECT_EQ(r.status, 401) << r.body;
}

}  // namespace
}  // namespace nimbra::server::testing
