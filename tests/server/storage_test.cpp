// The database files on disk and what the store keeps in memory: files readable by the server's
// user alone, a database that cannot be written refused at the start, acknowledgement marks
// that do not outlive their use.
#include <filesystem>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "crypto/base64.hpp"
#include "server/api.hpp"
#include "server/cli.hpp"
#include "server/sqlite_store.hpp"
#include "server_harness.hpp"

namespace nimbra::server::testing {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return 07777;
    return st.st_mode & 07777;
}

TEST(Storage, DatabaseFilesAreTheOwnersAloneWhateverTheUmaskAndFolder) {
    TempFolder dir;
    const std::string data = (fs::path(dir.path()) / "open").string();
    fs::create_directory(data);
    fs::permissions(data, fs::perms::all);  // a folder anyone may write to
    const mode_t saved = ::umask(0);
    auto store = open_data_folder(data);
    ::umask(saved);
    ASSERT_TRUE(store.has_value()) << store.error();
    // A write, so that the log and its index exist.
    ASSERT_TRUE((*store)->add_invite(TokenHash{1}, 1, 0).has_value());
    const std::string db = database_path(data);
    for (const std::string& path : {db, db + "-wal", db + "-shm"}) {
        ASSERT_TRUE(fs::exists(path)) << path;
        EXPECT_EQ(mode_of(path), 0600u) << path;
    }
}

// The open is tried in a child process that may not write the file: as root, writing cannot
// be forbidden by the file's mode, so the child gives up root first.
TEST(Storage, ADatabaseThatOpensReadOnlyIsRefused) {
    TempFolder dir;
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
    const std::string db = (fs::path(dir.path()) / "nimbra.db").string();
    ASSERT_TRUE(open_sqlite_store(db).has_value());
    fs::permissions(db, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);

    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipe_fds[0]);
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
        auto store = open_sqlite_store(db);
        const std::string text = store ? std::string("opened") : store.error();
        (void)!::write(pipe_fds[1], text.data(), text.size());
        ::_exit(store ? 1 : 0);
    }
    ::close(pipe_fds[1]);
    std::string text;
    char buf[512];
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 3) << "could not drop root";
    EXPECT_EQ(WEXITSTATUS(status), 0) << text;
    EXPECT_NE(text.find("read-only"), std::string::npos) << text;
}

// Acknowledged entries are hidden from reads in memory until their deletion is committed; the
// marks must go once no read can need them, not only when the device reads its queue again.
TEST(Storage, AcknowledgementMarksGoOnceTheirDeletionIsCommitted) {
    TempFolder dir;
    Harness h(test_options(), (fs::path(dir.path()) / "nimbra.db").string());
    auto alice = h.enroll("alice");
    auto bob = h.enroll("bob");
    Json ids = Json::array();
    for (int i = 0; i < 40; ++i) ids.push_back(h.send_envelope(alice, bob, "m" + std::to_string(i)));
    auto page = h.get("/v1/messages", bob.token);
    ASSERT_EQ(page.json["envelopes"].size(), 40u);
    auto ack = h.post("/v1/messages/ack", {{"message_ids", ids}}, bob.token);
    ASSERT_EQ(ack.status, 200);
    EXPECT_EQ(ack.json["removed"], 40);
    // A durable write after the acknowledgement is committed with it or after it.
    h.send_envelope(bob, alice, "reply");
    EXPECT_EQ(h.server().store().acknowledgement_marks(), 0u);
    // The same ids again remove nothing; the queue is empty.
    EXPECT_EQ(h.post("/v1/messages/ack", {{"message_ids", ids}}, bob.token).json["removed"], 0);
    EXPECT_TRUE(h.get("/v1/messages", bob.token).json["envelopes"].empty());
}

// An acknowledgement is answered once its removal is committed: when the commit fails (here the
// database is locked by another process past the busy time-out), the client is told so, and
// the entries are still there to be acknowledged again.
TEST(Storage, AnAcknowledgementWhoseRemovalFailsIsAnsweredAsAFailure) {
    TempFolder dir;
    const std::string db = (fs::path(dir.path()) / "nimbra.db").string();
    Harness h(test_options(), db);
    auto alice = h.enroll("alice");
    auto bob = h.enroll("bob");
    Json ids = Json::array();
    for (int i = 0; i < 3; ++i) ids.push_back(h.send_envelope(alice, bob, "m" + std::to_string(i)));
    {
        SQLite::Database other(db, SQLite::OPEN_READWRITE);
        other.exec("BEGIN IMMEDIATE");
        auto ack = h.post("/v1/messages/ack", {{"message_ids", ids}}, bob.token);
        EXPECT_EQ(ack.status, 500) << ack.body;
        EXPECT_FALSE(ack.json.contains("removed")) << ack.body;
        other.exec("ROLLBACK");
    }
    EXPECT_EQ(h.get("/v1/messages", bob.token).json["envelopes"].size(), 3u);
    auto again = h.post("/v1/messages/ack", {{"message_ids", ids}}, bob.token);
    ASSERT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(again.json["removed"], 3);
    EXPECT_TRUE(h.get("/v1/messages", bob.token).json["envelopes"].empty());
}

// A device revoked after its token was checked but before its post is committed gets the
// post refused as a revoked device's, and nothing of it is queued.
TEST(Storage, APostFromADeviceRevokedAfterItsTokenCheckIsNotStored) {
    Harness h;
    auto alice = h.enroll("alice");
    auto bob = h.enroll("bob");
    Api api(h.server().store(), test_options());
    const std::string body =
        Json{{"envelopes", Json::array({{{"blob", base64_encode("late", Padding::Padded)},
                                          {"recipient_device_id", bob.device_id}}})}}
            .dump();
    const ApiRequest request{"POST", "/v1/messages", "Bearer " + alice.token, body, "127.0.0.1",
                             body.size(), {}};
    auto device = api.authorize(request);
    ASSERT_TRUE(device.has_value() && device->has_value());
    ASSERT_TRUE(h.server().store().revoke_device(*Uuid::parse(alice.device_id), 0).has_value());
    const ApiResponse reply = api.handle(request, std::move(*device));
    EXPECT_EQ(reply.status, 401) << reply.body;
    EXPECT_NE(reply.body.find("device revoked"), std::string::npos) << reply.body;
    EXPECT_TRUE(h.get("/v1/messages", bob.token).json["envelopes"].empty());
}

}  // namespace
}  // namespace nimbra::server::testing
