// Attachments end to end: real ApiClients with real libolm accounts against the real message
// server on a loopback port with an in-memory database. alice has two devices, bob two.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "client/api_client.hpp"
#include "client/attachments.hpp"
#include "crypto/uuid.hpp"
#include "server_harness.hpp"

namespace nimbra {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The one password every account in this file shares; enroll registers and logs in with it.
constexpr std::string_view password = "correct horse battery";
// 50 MiB, the size the largest round trip sends.
constexpr std::size_t big_file = 50u * 1024 * 1024;

// Raises the server's attachment limit to the big file plus 1024 bytes, so the 50 MiB upload fits
// with the 16-byte tag that sealing adds.
server::ServerOptions roomy_options() {
    auto o = server::testing::test_options();
    // The sealed upload is content.size() + 16 bytes, so a limit of exactly big_file would refuse
    // the big test.
    o.attachment_limit = big_file + 1024;
    return o;
}

struct Node {
    std::string user;
    ApiClient client;
};

// Members initialise in declaration order, and that order matters. The harness must be running
// before url reads its port. url must exist before enroll uses it. a1 and b1 register their users
// before a2 and b2 only log in to the same accounts.
class AttachmentsEndToEnd : public ::testing::Test {
protected:
    server::testing::Harness harness{roomy_options()};
    std::string url = "http://127.0.0.1:" + std::to_string(harness.port());
    // Passing true registers alice with a harness invite; a2 then enrolls as a second device of
    // that account.
    std::unique_ptr<Node> a1 = enroll("alice", "A1", true);
    std::unique_ptr<Node> a2 = enroll("alice", "A2", false);
    std::unique_ptr<Node> b1 = enroll("bob", "B1", true);
    std::unique_ptr<Node> b2 = enroll("bob", "B2", false);
    // The folder name is unique per fixture, so parallel runs do not share files.
    fs::path dir = fs::temp_directory_path() / ("nimbra-attach-e2e-" + Uuid::new_v4().value().to_string());

    void SetUp() override { fs::create_directories(dir); }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    // Builds a client for the loopback server and optionally registers the user first. It then
    // logs in and enrolls the named device. Setup failures are EXPECTs rather than ASSERTs because
    // this runs from member initialisers, which cannot return early.
    std::unique_ptr<Node> enroll(const std::string& user, const std::string& device, bool register_first) {
        auto client = new_client(url, 0);
        // A missing client cannot be reported from an initialiser, so the process stops.
        if (!client) std::abort();
        auto node = std::make_unique<Node>(Node{user, std::move(*client)});
        if (register_first) {
            auto registered = node->client.register_account(harness.invite(), user, password);
            EXPECT_TRUE(registered) << registered.error();
        }
        auto enrolled = node->client.login_and_enroll(user, password, device);
        EXPECT_TRUE(enrolled) << enrolled.error();
        return node;
    }

    // Writes the bytes in binary mode under the fixture folder and returns the full path for
    // send_file.
    fs::path write(const std::string& name, const std::vector<std::uint8_t>& content) const {
        const fs::path file = dir / name;
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
        return file;
    }

    // The one message a poll of `n` brings, as (kind, attachment).
    std::pair<int, Json> only_file_message(Node& n) {
        auto received = n.client.fetch_inbox();
        EXPECT_TRUE(received) << received.error();
        // Anything but exactly one message fails the test. The returned kind 0 and null attachment
        // then make the caller's is_object check fail too.
        if (!received || received->size() != 1) {
            ADD_FAILURE() << n.user << " got " << (received ? received->size() : 0) << " messages";
            return {0, nullptr};
        }
        const auto& m = received->front();
        EXPECT_EQ(m.sender_username, "alice");
        EXPECT_TRUE(m.attachment.has_value()) << n.user;
        // A message without an attachment yields null, which callers reject with their is_object
        // check.
        return {m.kind, m.attachment.value_or(nullptr)};
    }
};

// The fixed seed makes the content repeatable between runs. Each byte is the low eight bits of one
// generator output.
std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
}

// Checks every recipient device and alice's other device. Each must get the same file message and
// open it to the original bytes.
TEST_F(AttachmentsEndToEnd, AFileReachesEveryDeviceOfTheRecipientAndTheSendersOtherDeviceAndOpensUnchanged) {
    const auto content = random_bytes(40'000, 8);
    auto id = a1->client.send_file("bob", write("raport.PDF", content));
    ASSERT_TRUE(id) << id.error();

    const struct {
        Node* node;
        int kind;
    } receivers[] = {{b1.get(), 2}, {b2.get(), 2}, {a2.get(), 4}};
    std::string blob_id;
    for (const auto& r : receivers) {
        const auto [kind, message] = only_file_message(*r.node);
        EXPECT_EQ(kind, r.kind) << r.node->user;
        ASSERT_TRUE(message.is_object()) << r.node->user;
        EXPECT_EQ(message.at("t"), "file");
        EXPECT_EQ(message.at("name"), "raport.PDF");
        EXPECT_EQ(message.at("mime"), "application/pdf");
        // The size field counts the plain file bytes, not the sealed blob.
        EXPECT_EQ(message.at("size"), content.size());
        // One upload serves every device.
        if (blob_id.empty()) blob_id = message.at("blob_id");
        EXPECT_EQ(message.at("blob_id"), blob_id);

        auto bytes = r.node->client.download_attachment(message);
        ASSERT_TRUE(bytes) << r.node->user << ": " << bytes.error();
        EXPECT_TRUE(*bytes == content) << r.node->user;
    }
    // The sender's own device got nothing, and the stored blob is the sealed file.
    EXPECT_TRUE(a1->client.fetch_inbox().value().empty());
    // Fetches the stored blob directly with b1's device token to look at what the server keeps.
    const auto stored = harness.get("/v1/attachments/" + blob_id, b1->client.state().device_token.value());
    EXPECT_EQ(stored.status, 200);
    // The server holds the sealed form: the content plus a 16-byte tag.
    EXPECT_EQ(stored.body.size(), content.size() + 16);
}

// Zero bytes of content still seal to a 16-byte tag. A name with no extension gets the
// octet-stream type.
TEST_F(AttachmentsEndToEnd, AnEmptyFileTravelsAsTheTagAlone) {
    auto id = a1->client.send_file("bob", write("pusty", {}));
    ASSERT_TRUE(id) << id.error();
    const auto [kind, message] = only_file_message(*b1);
    EXPECT_EQ(kind, 2);
    ASSERT_TRUE(message.is_object());
    EXPECT_EQ(message.at("size"), 0);
    EXPECT_EQ(message.at("mime"), "application/octet-stream");
    const auto stored = harness.get("/v1/attachments/" + message.at("blob_id").get<std::string>(),
                                    b1->client.state().device_token.value());
    EXPECT_EQ(stored.body.size(), 16u);
    auto bytes = b1->client.download_attachment(message);
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_TRUE(bytes->empty());
}

// Exercises a 50 MiB file through upload, fan-out and download under the raised limit.
TEST_F(AttachmentsEndToEnd, AFiftyMebibyteFileRoundTrips) {
    const auto content = random_bytes(big_file, 50);
    auto id = a1->client.send_file("bob", write("film.mp4", content));
    ASSERT_TRUE(id) << id.error();
    const auto [kind, message] = only_file_message(*b2);
    EXPECT_EQ(kind, 2);
    EXPECT_EQ(message.at("size"), big_file);
    EXPECT_EQ(message.at("mime"), "video/mp4");
    auto bytes = b2->client.download_attachment(message);
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_TRUE(*bytes == content);
}

// Two uploads give two distinct blobs. Pointing the first message at the second blob keeps the
// first key and nonce, so opening fails on authentication. An unknown id fails at the HTTP layer
// instead.
TEST_F(AttachmentsEndToEnd, AFileMessageNamingAnotherBlobOrAnUnknownOneDoesNotOpen) {
    ASSERT_TRUE(a1->client.send_file("bob", write("a.txt", random_bytes(100, 1))));
    ASSERT_TRUE(a1->client.send_file("bob", write("b.txt", random_bytes(100, 2))));
    auto received = b1->client.fetch_inbox();
    ASSERT_TRUE(received);
    ASSERT_EQ(received->size(), 2u);
    Json swapped = received->at(0).attachment.value();
    // Only blob_id changes; the key and nonce still belong to the first file.
    swapped["blob_id"] = received->at(1).attachment.value().at("blob_id");
    auto foreign = b1->client.download_attachment(swapped);
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error(), "AUTHENTICATION_FAILED (załącznik)");

    Json unknown = received->at(0).attachment.value();
    unknown["blob_id"] = "no-such-blob";
    auto missing = b1->client.download_attachment(unknown);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
              "HTTP status client error (404 Not Found) for url (" + url + "/v1/attachments/no-such-blob)");
}

// Uses a separate server whose limit is 1024 bytes. The 4096-byte file seals to 4112 bytes and is
// refused with 413 at the upload, so send_file fails before any message exists.
TEST_F(AttachmentsEndToEnd, AnUploadOverTheServersLimitIsRefusedBeforeAnyMessage) {
    auto small = roomy_options();
    small.attachment_limit = 1024;
    server::testing::Harness tight{small};
    const std::string tight_url = "http://127.0.0.1:" + std::to_string(tight.port());
    auto client = new_client(tight_url, 0);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->register_account(tight.invite(), "alice", password));
    ASSERT_TRUE(client->login_and_enroll("alice", password, "A1"));
    // Sending to the sender's own account is enough here, because the failure happens at the
    // upload.
    auto id = client->send_file("alice", write("big.bin", random_bytes(4096, 3)));
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error(), "HTTP status client error (413 Payload Too Large) for url (" + tight_url + "/v1/attachments)");
}

}  // namespace
}  // namespace nimbra
