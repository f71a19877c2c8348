// What a JSON body costs the server while it is read, against the real server on loopback: a
// body at the size limit whose lists are built to be costly is answered within a bounded wait,
// many at once hold about their own bytes, and what they held goes back once they are answered.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "raw_client.hpp"
#include "resident_memory.hpp"
#include "server_harness.hpp"

namespace nimbra::server::testing {
namespace {

// `{"<key>":[<item>,<item>,...]}` with as many items as fit in `size` bytes, padded with
// blanks to exactly `size`, then `tail` (another member, or nothing) before the closing brace.
std::string list_body(std::string_view key, std::string_view item, std::size_t size,
                      std::string_view tail = {}) {
    std::string body = "{\"" + std::string(key) + "\":[";
    const std::size_t end = 2 + tail.size();  // "]" + tail + "}"
    body += item;
    while (body.size() + 1 + item.size() + end <= size) {
        body += ',';
        body += item;
    }
    body += ']';
    body += tail;
    body.append(size - body.size() - 1, ' ');
    body += '}';
    return body;
}

struct BodyCase {
    const char* name;
    std::string method;
    std::string path;
    std::string body;
    int status;
    std::string error;  // empty for a 200
};

// The "error" text of a reply read whole (head and body); empty when it has none.
std::string reply_error(const std::string& text) {
    const auto body_at = text.find("\r\n\r\n");
    if (body_at == std::string::npos) return {};
    const Json reply = Json::parse(text.substr(body_at + 4), nullptr, false);
    return reply.is_object() ? reply.value("error", "") : std::string();
}

std::string request(std::string_view method, std::string_view path, const std::string& token,
                    const std::string& body) {
    return head(method, path,
                {"Content-Type: application/json", "Content-Length: " + std::to_string(body.size()),
                 "Authorization: Bearer " + token}) +
           body;
}

// Lists of empty objects cost a document parser time that grows with the square of their
// length; lists of empty arrays, a tree of the whole body first. Either way the server judges
// the body as it reads it, and stops at the list's limit.
TEST(JsonBodies, ListsAtTheSizeLimitAreAnsweredWithinABoundedWait) {
    Harness h;
    const auto alice = h.enroll("alice");
    const auto bob = h.enroll("bob");
    const std::size_t limit = ServerOptions{}.json_limit;
    const std::vector<BodyCase> cases = {
        {"one-time keys as empty objects", "PUT", "/v1/keys/otk", list_body("keys", "{}", limit), 400,
         "at most 1000 entries in `keys`"},
        {"one-time keys as empty arrays", "PUT", "/v1/keys/otk", list_body("keys", "[]", limit), 400,
         "at most 1000 entries in `keys`"},
        {"envelopes as empty objects", "POST", "/v1/messages", list_body("envelopes", "{}", limit), 400,
         "at most 1000 entries in `envelopes`"},
        // A member no route reads is still read whole, as quickly.
        {"empty objects beside an empty key list", "PUT", "/v1/keys/otk",
         list_body("other", "{}", limit, R"(,"keys":[])"), 200, ""},
        {"the last entry bad", "PUT", "/v1/keys/otk",
         list_body("other", "{}", limit, R"(,"keys":[[]])"), 400,
         "keys[0]: expected an array of three strings: key id, key, signature"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.body.size(), limit);
        Raw raw(h.port());
        // A bound on the wait, not a speed goal: the fault took 43 s of CPU for one such body.
        raw.set_receive_timeout(10'000);
        ASSERT_TRUE(raw.send_all(request(c.method, c.path, alice.token, c.body)));
        std::string text;
        ASSERT_EQ(raw.read_reply(&text), c.status) << text.substr(0, 300);
        EXPECT_EQ(reply_error(text), c.error) << text.substr(0, 300);
    }
    // A good body is still read whole and stored.
    auto stored = h.put("/v1/keys/otk", Json{{"keys", {signed_one_time_key(bob, 1), signed_one_time_key(bob, 2)}}},
                        bob.token);
    EXPECT_EQ(stored.status, 200) << stored.body;
    EXPECT_EQ(stored.json.value("stored", 0), 2);
}

// Many bodies read at once hold their own bytes and little more, and what they held is given
// back once they are answered. Every body is in the server's memory before any is judged: each
// is sent but for its last byte and taken in first.
TEST(JsonBodies, ManyLargeBodiesAtOnceHoldAboutTheirBytes) {
    constexpr int kBodies = 64;
    ServerOptions o = test_options();
    o.threads = kBodies;
    Harness h(o);
    const auto alice = h.enroll("alice");
    std::string ids;
    for (int i = 0; i < 10000; ++i) ids += (ids.empty() ? "\"" : ",\"") + std::string(36, static_cast<char>('a' + i % 26)) + '"';
    const std::vector<BodyCase> cases = {
        {"refused lists of empty arrays", "PUT", "/v1/keys/otk", list_body("keys", "[]", ServerOptions{}.json_limit),
         400, "at most 1000 entries in `keys`"},
        // Read whole and kept: ten thousand ids, each a block of its own.
        {"acknowledgements of unknown ids", "POST", "/v1/messages/ack", "{\"message_ids\":[" + ids + "]}", 200,
         ""},
    };
    SKIP_UNLESS_RESIDENT_MEMORY_MEANINGFUL();
    ASSERT_TRUE(g_fixed_mmap_threshold);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string whole = request(c.method, c.path, alice.token, c.body);
        const std::size_t bodies = kBodies * c.body.size();
        const std::size_t before = resident_bytes();
        std::atomic<std::size_t> peak{before};
        std::atomic<bool> done{false};
        std::thread sampler([&] {
            while (!done.load()) {
                peak.store(std::max(peak.load(), resident_bytes()));
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        std::vector<std::unique_ptr<Raw>> clients;
        for (int i = 0; i < kBodies; ++i) {
            clients.push_back(std::make_unique<Raw>(h.port()));
            ASSERT_TRUE(clients.back()->send_all(std::string_view(whole).substr(0, whole.size() - 1)));
        }
        for (int wait = 0; wait < 1000; ++wait) {
            if (std::all_of(clients.begin(), clients.end(), [](const auto& u) { return u->unacknowledged() == 0; }))
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        for (auto& u : clients) ASSERT_TRUE(u->send_all(std::string_view(whole).substr(whole.size() - 1)));
        for (auto& u : clients) {
            std::string text;
            EXPECT_EQ(u->read_reply(&text), c.status) << text.substr(0, 300);
            EXPECT_EQ(reply_error(text), c.error) << text.substr(0, 300);
        }
        done.store(true);
        sampler.join();
        clients.clear();
        const std::size_t grown = peak.load() - std::min(peak.load(), before);
        // A request's memory is let go just after its reply is written.
        std::size_t held = 0;
        for (int wait = 0; wait < 500; ++wait) {
            held = resident_bytes() - std::min(resident_bytes(), before);
            if (held < 16 * kMiB) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::printf("%s: %d bodies of %zu KiB: peak growth %zu MiB, held after %zu MiB\n", c.name, kBodies,
                    c.body.size() / 1024, grown / kMiB, held / kMiB);
        // A document of the body was about 15 times its size, and most of it stayed.
        EXPECT_LT(grown, 2 * bodies + 16 * kMiB);
        EXPECT_LT(held, 16 * kMiB);
    }
}

}  // namespace
}  // namespace nimbra::server::testing
