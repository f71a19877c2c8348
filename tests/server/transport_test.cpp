// The connection layer against clients that are slow on purpose or frame their requests so that
// two readers could disagree: slow bodies and slow readers from several source addresses, with
// few worker threads, while a normal client must still be answered; and framing that must be
// refused with the connection closed.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include "raw_client.hpp"
#include "server/cli.hpp"
#include "server_harness.hpp"

namespace nimbra::server::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Fewer workers than slow clients: any worker a slow client holds shows as a probe unanswered.
ServerOptions four_workers() {
    ServerOptions o = test_options();
    o.threads = 4;
    return o;
}

constexpr const char* kSources[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5",
                                    "127.0.0.6", "127.0.0.7", "127.0.0.8", "127.0.0.9"};

// Sends `request` on a fresh connection and gives up on the reply after 2.5 s: the status (0 when
// none came in time) and how long it took.
std::pair<int, Clock::duration> probe(int port, const std::string& request) {
    const auto start = Clock::now();
    Raw raw(port);
    raw.set_receive_timeout(2500);
    if (!raw.send_all(request)) return {0, Clock::now() - start};
    const int status = raw.read_reply();
    return {status, Clock::now() - start};
}

// Ten rounds of probes, each answered 200 within 2 s; `between` runs before each round.
void expect_answered(int port, const std::vector<std::string>& requests,
                     const std::function<void()>& between) {
    Clock::duration slowest{};
    for (int round = 0; round < 10; ++round) {
        between();
        for (const auto& request : requests) {
            SCOPED_TRACE(request.substr(0, request.find('\r')) + ", round " + std::to_string(round));
            const auto [status, took] = probe(port, request);
            EXPECT_EQ(status, 200);
            EXPECT_LT(took, 2s);
            slowest = std::max(slowest, took);
        }
    }
    ::testing::Test::RecordProperty(
        "slowest_probe_ms",
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()));
}

// Uploads `size` bytes as an attachment of `device`; its id, empty when refused.
std::string upload(Harness& h, const TestDevice& device, std::size_t size) {
    auto up = h.send("POST", "/v1/attachments", std::string(size, 'a'), device.token, "application/octet-stream");
    EXPECT_EQ(up.status, 200) << up.body;
    return up.status == 200 ? up.json["attachment_id"].get<std::string>() : std::string();
}

TEST(Transport, SlowRequestBodiesHoldNoWorker) {
    Harness h(four_workers());
    const auto alice = h.enroll("alice");
    // Small bodies to the open routes, and a larger one that passed its token check.
    const std::string login = Json{{"username", "nobody"}, {"password", "wrong-guess"}}.dump();
    struct Slow {
        std::string method, path, token;
        std::size_t length;
    };
    const std::vector<Slow> kinds = {{"POST", "/v1/login", "", 2048},
                                     {"POST", "/v1/register", "", 2048},
                                     {"POST", "/v1/devices", "", 2048},
                                     {"PUT", "/v1/keys/otk", alice.token, 256 * 1024}};
    struct Sender {
        std::unique_ptr<Raw> raw;
        std::string body;
        std::size_t sent = 0;
    };
    std::vector<Sender> senders;
    for (int i = 0; i < 96; ++i) {
        const Slow& k = kinds[static_cast<std::size_t>(i) % kinds.size()];
        Sender s{std::make_unique<Raw>(h.port(), kSources[static_cast<std::size_t>(i) % 8]),
                 login + std::string(k.length - login.size(), ' ')};
        std::vector<std::string> fields = {"Content-Type: application/json",
                                           "Content-Length: " + std::to_string(k.length)};
        if (!k.token.empty()) fields.push_back("Authorization: Bearer " + k.token);
        ASSERT_TRUE(s.raw->send_all(head(k.method, k.path, fields) + s.body.substr(0, 100)));
        s.sent = 100;
        senders.push_back(std::move(s));
    }
    // A little more of every body before each round, well above the minimum rate's grace.
    const auto trickle = [&] {
        for (auto& s : senders) {
            ASSERT_TRUE(s.raw->send_all(s.body.substr(s.sent, 16)));
            s.sent += 16;
        }
    };
    expect_answered(h.port(),
                    {head("GET", "/v1/health"),
                     head("GET", "/v1/devices", {"Authorization: Bearer " + alice.token})},
                    trickle);
    // A body that arrives whole in the end is served.
    ASSERT_TRUE(senders.front().raw->send_all(senders.front().body.substr(senders.front().sent)));
    EXPECT_EQ(senders.front().raw->read_reply(), 401);
}

TEST(Transport, SlowReadersOfRepliesHoldNoWorker) {
    ServerOptions o = four_workers();
    o.attachment_limit = 16 * kMiB;
    Harness h(o);
    const auto alice = h.enroll("alice");
    const std::string id = upload(h, alice, 16 * kMiB);
    ASSERT_FALSE(id.empty());

    const std::size_t before = resident_bytes();
    // Three times as many downloads as workers, each with a small window, read a little at a time.
    std::vector<std::unique_ptr<Raw>> readers;
    for (int i = 0; i < 12; ++i) {
        readers.push_back(std::make_unique<Raw>(h.port(), kSources[i % 8], 16 * 1024));
        ASSERT_TRUE(readers.back()->send_all(
            head("GET", "/v1/attachments/" + id, {"Authorization: Bearer " + alice.token})));
    }
    std::size_t got = 0;
    const auto read_a_little = [&] {
        for (auto& r : readers) {
            char buf[8192];
            const ssize_t n = ::recv(r->fd(), buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) got += static_cast<std::size_t>(n);
        }
    };
    expect_answered(h.port(),
                    {head("GET", "/v1/health"),
                     head("GET", "/v1/devices", {"Authorization: Bearer " + alice.token})},
                    read_a_little);
    EXPECT_GT(got, 0u);
    SKIP_UNLESS_RESIDENT_MEMORY_MEANINGFUL();
    ASSERT_TRUE(g_fixed_mmap_threshold);
    EXPECT_LT(resident_bytes() - std::min(resident_bytes(), before), 64 * kMiB);
}

TEST(Transport, AReaderThatStopsReadingIsDropped) {
    ServerOptions o = test_options();
    o.attachment_limit = 8 * kMiB;
    o.connections.write_stall = 1000ms;
    Harness h(o);
    const auto alice = h.enroll("alice");
    const std::string id = upload(h, alice, 8 * kMiB);
    ASSERT_FALSE(id.empty());
    Raw reader(h.port(), "127.0.0.1", 16 * 1024);
    ASSERT_TRUE(reader.send_all(head("GET", "/v1/attachments/" + id, {"Authorization: Bearer " + alice.token})));
    std::this_thread::sleep_for(3s);
    // What was sent before the stall, then the end of the stream long before the whole reply.
    std::size_t got = 0;
    char buf[65536];
    ssize_t n = 0;
    while ((n = ::recv(reader.fd(), buf, sizeof buf, 0)) > 0 && got <= 8 * kMiB) got += static_cast<std::size_t>(n);
    EXPECT_EQ(n, 0) << "the server did not close the connection";
    EXPECT_LT(got, 8 * kMiB);
}

// `n` message posts of one envelope from `from` to `to`, each sent whole on a connection of its
// own from one of the sources.
std::vector<std::unique_ptr<Raw>> send_posts(int port, const TestDevice& from, const TestDevice& to,
                                             int n) {
    const std::string body =
        Json{{"envelopes", {{{"recipient_device_id", to.device_id}, {"blob", "aGVsbG8="}}}}}.dump();
    std::vector<std::unique_ptr<Raw>> posts;
    for (int i = 0; i < n; ++i) {
        posts.push_back(std::make_unique<Raw>(port, kSources[static_cast<std::size_t>(i) % 8]));
        EXPECT_TRUE(posts.back()->send_all(
            head("POST", "/v1/messages",
                 {"Authorization: Bearer " + from.token, "Content-Type: application/json",
                  "Content-Length: " + std::to_string(body.size())}) +
            body));
    }
    return posts;
}

TEST(Transport, MessagePostsWaitingForTheirCommitHoldNoWorker) {
    TempFolder dir;
    Harness h(four_workers(), database_path(dir.path()));
    const auto alice = h.enroll("alice");
    const auto bob = h.enroll("bob");
    // Another connection holds the database's write lock, so no commit can be made meanwhile;
    // reads go on beside it.
    SQLite::Database blocker(database_path(dir.path()), SQLite::OPEN_READWRITE);
    blocker.exec("BEGIN IMMEDIATE");
    const auto posts = send_posts(h.port(), alice, bob, 12);
    std::this_thread::sleep_for(200ms);
    for (const auto& path : {"/v1/messages", "/v1/devices"}) {
        SCOPED_TRACE(path);
        const auto [status, took] = probe(h.port(), head("GET", path, {"Authorization: Bearer " + bob.token}));
        EXPECT_EQ(status, 200);
        EXPECT_LT(took, 2s);
    }
    for (const auto& p : posts) EXPECT_FALSE(p->readable()) << "answered before its commit";
    blocker.exec("ROLLBACK");
    for (const auto& p : posts) EXPECT_EQ(p->read_reply(), 200);
    EXPECT_EQ(h.get("/v1/messages", bob.token).json["envelopes"].size(), 12u);
}

TEST(Transport, StoppingWithPostsWaitingForTheirCommitEndsCleanly) {
    TempFolder dir;
    Harness h(four_workers(), database_path(dir.path()));
    const auto alice = h.enroll("alice");
    SQLite::Database blocker(database_path(dir.path()), SQLite::OPEN_READWRITE);
    blocker.exec("BEGIN IMMEDIATE");
    const auto posts = send_posts(h.port(), alice, alice, 8);
    std::this_thread::sleep_for(200ms);
    std::thread release([&] {
        std::this_thread::sleep_for(300ms);
        blocker.exec("ROLLBACK");
    });
    h.stop();
    release.join();
    // The posts' connections went with the server, answered or not; the commits that were
    // waiting were made.
    for (const auto& p : posts) EXPECT_TRUE(p->readable(2000));
    h.restart();
    EXPECT_EQ(h.get("/v1/messages", alice.token).json["envelopes"].size(), 8u);
}

TEST(Transport, AmbiguousFramingIsRefusedAndTheConnectionClosed) {
    Harness h;
    // What would run as a second request if the first one's body were read another way.
    const std::string inner = head("GET", "/v1/health");
    const std::string n = std::to_string(inner.size());
    const std::string login = Json{{"username", "nobody"}, {"password", "wrong-guess"}}.dump();
    const std::string login_length = "Content-Length: " + std::to_string(login.size());
    struct Case {
        std::string name;
        std::string request;  // `inner` follows it on the same connection
        int status;
        int second;  // the status `inner` gets, 0 when the connection must be closed before it
    };
    const std::vector<Case> cases = {
        {"well framed, then a pipelined request", head("POST", "/v1/login", {login_length}) + login, 401, 200},
        {"two equal lengths", head("POST", "/v1/login", {"Content-Length: " + n, "Content-Length: " + n}), 400, 0},
        {"conflicting lengths", head("POST", "/v1/login", {"Content-Length: 0", "Content-Length: " + n}), 400, 0},
        {"a list of lengths", head("POST", "/v1/login", {"Content-Length: " + n + ", " + n}), 400, 0},
        {"a signed length", head("POST", "/v1/login", {"Content-Length: +" + n}), 400, 0},
        {"space before the colon of the length", head("GET", "/v1/health", {"Content-Length : " + n}), 400, 0},
        {"space before the colon of the coding",
         head("GET", "/v1/health", {"Transfer-Encoding : chunked"}) + "0\r\n\r\n", 400, 0},
        {"coding continued by obs-fold",
         head("GET", "/v1/health", {"Transfer-Encoding: identity", " ,chunked"}) + "0\r\n\r\n", 400, 0},
        {"another field continued by obs-fold", head("GET", "/v1/health", {"X-Note: a", "\tb"}), 400, 0},
        {"a bare line feed in a field", head("GET", "/v1/health", {"X-Note: a\nContent-Length: " + n}), 400, 0},
        {"chunked", head("POST", "/v1/login", {"Transfer-Encoding: chunked"}) + "0\r\n\r\n", 411, 0},
        {"another coding", head("POST", "/v1/login", {"Transfer-Encoding: gzip", "Content-Length: " + n}), 411, 0},
        {"a length and chunked",
         head("POST", "/v1/login", {"Content-Length: " + n, "Transfer-Encoding: chunked"}), 411, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Raw raw(h.port());
        ASSERT_TRUE(raw.send_all(c.request + inner));
        std::string text;
        EXPECT_EQ(raw.read_reply(&text), c.status) << text;
        if (c.second != 0) {
            EXPECT_EQ(raw.read_reply(&text), c.second) << text;
            continue;
        }
        EXPECT_NE(text.find("Connection: close"), std::string::npos) << text;
        EXPECT_EQ(raw.read_reply(&text), 0) << "a second reply came: " << text;
    }
    EXPECT_EQ(h.get("/v1/health").status, 200);
}

// A reply to HEAD has no body, whatever its status, so that the next reply on the connection
// begins right after its head.
TEST(Transport, RepliesToHeadHaveNoBody) {
    Harness h;
    const auto alice = h.enroll("alice");
    for (const std::string path : {"/v1/health", "/v1/devices", "/v1/nowhere"}) {
        SCOPED_TRACE(path);
        Raw raw(h.port());
        ASSERT_TRUE(raw.send_all(head("HEAD", path, {"Authorization: Bearer " + alice.token}) + head("GET", "/v1/health")));
        std::string text;
        char buf[4096];
        while (text.find("\"status\":\"ok\"") == std::string::npos) {
            const ssize_t n = ::recv(raw.fd(), buf, sizeof buf, 0);
            if (n <= 0) break;
            text.append(buf, static_cast<std::size_t>(n));
        }
        const auto first = text.find("\r\n\r\n");
        ASSERT_NE(first, std::string::npos) << text;
        EXPECT_EQ(text.compare(first + 4, 12, "HTTP/1.1 200"), 0) << text;
    }
}

// A request target in absolute form names the same resource as its path.
TEST(Transport, RequestTargetsInAbsoluteFormAreServed) {
    Harness h;
    const std::string authority = "127.0.0.1:" + std::to_string(h.port());
    struct Case {
        std::string target;
        int status;
    };
    const std::vector<Case> cases = {
        {"http://" + authority + "/v1/health", 200},
        {"HTTP://" + authority + "/v1/health?x=1", 200},
        {"http://" + authority + "/v1/nowhere", 404},
        {"http://" + authority, 404},
        {"/v1/health", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        Raw raw(h.port());
        ASSERT_TRUE(raw.send_all(head("GET", c.target)));
        EXPECT_EQ(raw.read_reply(), c.status);
    }
}

// A failure that every request meets (here: no folder to receive uploads in) is logged once with
// a count, not once per request.
TEST(Transport, AFailureRepeatedForEveryRequestIsLoggedOnceWithACount) {
    constexpr int kUploads = 20;
    struct Lines {
        std::mutex mutex;
        std::vector<std::string> all;
    };
    auto lines = std::make_shared<Lines>();
    ServerOptions o = test_options();
    o.spool_folder = "/nonexistent-nimbra-folder";
    o.log = [lines](std::string_view line) {
        std::lock_guard lock(lines->mutex);
        lines->all.emplace_back(line);
    };
    Harness h(o);
    const auto alice = h.enroll("alice");
    for (int i = 0; i < kUploads; ++i) {
        Raw raw(h.port());
        // The body would come after 100 Continue, into a file that cannot be made.
        ASSERT_TRUE(raw.send_all(head("POST", "/v1/attachments",
                                      {"Authorization: Bearer " + alice.token, "Content-Type: application/octet-stream",
                                       "Content-Length: 1000", "Expect: 100-continue"})));
        EXPECT_EQ(raw.read_reply(), 503);
    }
    h.stop();
    std::vector<std::string> spool;
    for (const auto& line : lines->all)
        if (line.find("spool file") != std::string::npos) spool.push_back(line);
    ASSERT_EQ(spool.size(), 2u) << ::testing::PrintToString(spool);
    EXPECT_EQ(spool[1], spool[0] + " (" + std::to_string(kUploads - 1) + " more times within 60 s)");
}

}  // namespace
}  // namespace nimbra::server::testing
