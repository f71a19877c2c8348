// Attachment blobs: byte-exact round trip, the size limit and access by token only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>

#include <gtest/gtest.h>

#include "server_harness.hpp"

namespace nimbra::server::testing {
namespace {

// Must equal the attachment body limit set by test_options(), since the limit tests probe exactly
// one byte past it.
constexpr std::size_t kLimit = 64 * 1024;  // test_options()

// alice uploads and bob downloads. A device other than the uploader can fetch an attachment by its
// id.
class Attachments : public ::testing::Test {
protected:
    void SetUp() override {
        alice = h.enroll("alice");
        bob = h.enroll("bob");
    }
    Reply upload(const std::string& bytes, const std::string& token) {
        return h.send("POST", "/v1/attachments", bytes, token, "application/octet-stream");
    }
    Harness h;
    TestDevice alice, bob;
};

TEST_F(Attachments, UploadedBytesComeBackUnchanged) {
    // The seed goes into the trace so that a failing run can be repeated with the same bytes.
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    for (std::size_t size : {std::size_t{0}, std::size_t{16}, std::size_t{1000}, kLimit}) {
        std::string bytes(size, '\0');
        for (auto& b : bytes) b = static_cast<char>(rng());
        // Forces a zero byte near the start, so an upload or download that stopped at the first
        // NUL would show up as a mismatch.
        if (size > 2) bytes[1] = '\0';
        auto up = upload(bytes, alice.token);
        ASSERT_EQ(up.status, 200) << up.body;
        const std::string id = up.json["attachment_id"];
        // Every id is 64 characters, and the 404 test below depends on that length.
        EXPECT_EQ(id.size(), 64u);
        EXPECT_EQ(up.json["size"], size);

        auto down = h.get("/v1/attachments/" + id, bob.token);
        ASSERT_EQ(down.status, 200);
        EXPECT_EQ(down.body, bytes);
        EXPECT_EQ(down.header("Content-Type"), "application/octet-stream");
    }
}

// Identical content gets two ids, so an id is not worked out from the bytes alone.
TEST_F(Attachments, EveryUploadGetsItsOwnId) {
    auto a = upload("same", alice.token);
    auto b = upload("same", alice.token);
    EXPECT_NE(a.json["attachment_id"], b.json["attachment_id"]);
}

// A body of kLimit + 1 bytes gets 413. A small upload straight afterwards still gets 200, so the
// refusal leaves the server working.
TEST_F(Attachments, OneByteOverTheLimitIs413AndTheServerGoesOn) {
    auto over = upload(std::string(kLimit + 1, 'x'), alice.token);
    EXPECT_EQ(over.status, 413);
    EXPECT_EQ(over.json["error"], "request body too large");
    EXPECT_EQ(upload("fits", alice.token).status, 200);
}

// With json_limit at 1024, the 2000-character ack body is too large. A 4000-byte attachment is
// still taken because its route has the 64 KiB limit.
TEST_F(Attachments, JsonRoutesHaveTheirOwnSmallerLimit) {
    auto o = test_options();
    o.json_limit = 1024;
    Harness small(o);
    auto a = small.enroll("a");
    const std::string big = R"({"message_ids":[")" + std::string(2000, 'x') + R"("]})";
    EXPECT_EQ(small.send("POST", "/v1/messages/ack", big, a.token).status, 413);
    // The attachment route keeps its own limit above the JSON one.
    EXPECT_EQ(small.send("POST", "/v1/attachments", std::string(4000, 'y'), a.token,
                         "application/octet-stream")
                  .status,
              200);
}

// Sends the request head `head` on a new connection and returns the server's first answer.
std::string first_answer(int port, const std::string& head) {
    // A raw socket sends exactly the given head. The 5-second receive timeout keeps a silent
    // server from stalling the test. Failure to connect or send gives an empty string, and only
    // the first recv, up to 512 bytes, is returned.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval timeout{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string answer;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        send(fd, head.data(), head.size(), 0) == static_cast<ssize_t>(head.size())) {
        char buf[512];
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n > 0) answer.assign(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    return answer;
}

// With "Expect: 100-continue" the server decides from Content-Length alone. One byte over gets 413
// at once; exactly kLimit gets the interim "100 Continue" (8+1+3+1+8+2+2 = 25 characters).
TEST_F(Attachments, AnOversizedUploadIsRefusedBeforeItsBodyIsSent) {
    auto head = [&](std::size_t length) {
        return "POST /v1/attachments HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
               alice.token + "\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
               std::to_string(length) + "\r\nExpect: 100-continue\r\n\r\n";
    };
    EXPECT_EQ(first_answer(h.port(), head(kLimit + 1)).substr(0, 12), "HTTP/1.1 413");
    EXPECT_EQ(first_answer(h.port(), head(kLimit)).substr(0, 25), "HTTP/1.1 100 Continue\r\n\r\n");
}

// Chunked transfer encoding is refused with 411 (Length Required), since bodies are sized by
// Content-Length.
TEST_F(Attachments, ChunkedBodiesAreRefused) {
    const std::string head =
        "POST /v1/messages/ack HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + bob.token +
        "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
        "13\r\n{\"message_ids\":[]}\r\n0\r\n\r\n";
    EXPECT_EQ(first_answer(h.port(), head).substr(0, 12), "HTTP/1.1 411");
}

// No token, a well-formed but unknown 64-character token, and an upload with an empty token all
// get 401.
TEST_F(Attachments, DownloadsNeedAValidToken) {
    const std::string id = upload("secret blob", alice.token).json["attachment_id"];
    EXPECT_EQ(h.get("/v1/attachments/" + id).status, 401);
    EXPECT_EQ(h.get("/v1/attachments/" + id, std::string(64, 'f')).status, 401);
    EXPECT_EQ(h.send("POST", "/v1/attachments", "x", "", "application/octet-stream").status, 401);
}

// Changing one character of a real id gives 404.
TEST_F(Attachments, UnknownIdsAre404) {
    std::string id = upload("blob", alice.token).json["attachment_id"];
    id[0] = id[0] == '0' ? '1' : '0';
    EXPECT_EQ(h.get("/v1/attachments/" + id, bob.token).status, 404);
    // The upper-cased id is not found either, so an id has to be given exactly as it was issued.
    std::string upper = upload("blob", alice.token).json["attachment_id"];
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(h.get("/v1/attachments/" + upper, bob.token).status, 404);
}

}  // namespace
}  // namespace nimbra::server::testing
