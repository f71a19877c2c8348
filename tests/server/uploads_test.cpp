// Attachment uploads as they arrive: the body goes to a file without a name in the spool folder
// piece by piece, and from there into the database. Byte-exact round trips around the pieces'
// bounds, uploads cut off or refused half way that leave nothing behind, the quota checked when
// the body is stored, and a spool that cannot be made or written.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "held_syncs.hpp"
#include "raw_client.hpp"
#include "server/spool_file.hpp"
#include "server/sqlite_store.hpp"
#include "server_harness.hpp"

namespace nimbra::server::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The piece a body is received and stored in.
constexpr std::size_t kPiece = 64 * 1024;

ServerOptions spooling_to(const std::string& folder, std::size_t limit) {
    ServerOptions o = test_options();
    o.attachment_limit = limit;
    o.spool_folder = folder;
    return o;
}

std::string upload_head(const TestDevice& device, std::size_t length, bool expect_continue = false) {
    std::vector<std::string> fields = {"Content-Type: application/octet-stream",
                                       "Content-Length: " + std::to_string(length),
                                       "Authorization: Bearer " + device.token};
    if (expect_continue) fields.emplace_back("Expect: 100-continue");
    return head("POST", "/v1/attachments", fields);
}

Json reply_json(const std::string& text) {
    const auto at = text.find("\r\n\r\n");
    if (at == std::string::npos) return nullptr;
    Json j = Json::parse(text.substr(at + 4), nullptr, false);
    return j.is_discarded() ? Json(nullptr) : j;
}

std::size_t stored_bytes(Harness& h, const TestDevice& device) {
    auto stored = h.server().store().attachment_bytes(*Uuid::parse(device.device_id));
    EXPECT_TRUE(stored.has_value());
    return stored.value_or(SIZE_MAX);
}

// Files this process holds open in `folder` whose names are gone (or that never had one).
std::size_t unnamed_files_open_in(const std::string& folder) {
    const std::string prefix = fs::canonical(folder).string() + "/";
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/self/fd", ec)) {
        const std::string target = fs::read_symlink(fd.path(), ec).string();
        if (!ec && target.starts_with(prefix) && target.ends_with(" (deleted)")) ++n;
    }
    return n;
}

// Waits up to 5 s for `done`.
template <typename F>
bool eventually(F done) {
    for (int i = 0; i < 500; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

std::set<std::string> names_in(const std::string& folder) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
    return out;
}

TEST(Uploads, BytesComeBackUnchangedAtEverySize) {
    TempFolder dir;
    Harness h(spooling_to(dir.path(), 4 * kMiB), dir.path() + "/nimbra.db");
    const auto alice = h.enroll("alice");
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    for (const bool after_continue : {false, true}) {
        for (const std::size_t size : {std::size_t{0}, std::size_t{1}, kPiece - 1, kPiece, kPiece + 1,
                                       3 * kMiB + 7}) {
            SCOPED_TRACE(std::to_string(size) + (after_continue ? " bytes after 100 Continue" : " bytes with the head"));
            std::string bytes(size, '\0');
            for (auto& b : bytes) b = static_cast<char>(rng());
            Raw raw(h.port());
            std::string text;
            // An empty body has nothing to wait for: the reply comes at once.
            if (after_continue && size > 0) {
                ASSERT_TRUE(raw.send_all(upload_head(alice, size, true)));
                ASSERT_EQ(raw.read_reply(&text), 100) << text;
                ASSERT_TRUE(raw.send_all(bytes));
            } else {
                ASSERT_TRUE(raw.send_all(upload_head(alice, size) + bytes));
            }
            ASSERT_EQ(raw.read_reply(&text), 200) << text;
            const Json reply = reply_json(text);
            ASSERT_TRUE(reply.is_object()) << text;
            EXPECT_EQ(reply["size"], size);
            const std::string id = reply["attachment_id"];
            EXPECT_EQ(id.size(), 64u);
            auto down = h.get("/v1/attachments/" + id, alice.token);
            ASSERT_EQ(down.status, 200);
            EXPECT_EQ(down.body.size(), size);
            EXPECT_TRUE(down.body == bytes) << "the bytes differ";
        }
    }
    EXPECT_EQ(unnamed_files_open_in(dir.path()), 0u);
}

TEST(Uploads, AnUploadCutOffMidBodyStoresNothingAndLeavesNoFile) {
    TempFolder dir;
    Harness h(spooling_to(dir.path(), 4 * kMiB), dir.path() + "/nimbra.db");
    const auto alice = h.enroll("alice");
    const auto names = names_in(dir.path());
    for (const bool after_continue : {false, true}) {
        SCOPED_TRACE(after_continue ? "after 100 Continue" : "with the head");
        {
            Raw raw(h.port());
            if (after_continue) {
                ASSERT_TRUE(raw.send_all(upload_head(alice, 4 * kMiB, true)));
                ASSERT_EQ(raw.read_reply(), 100);
                ASSERT_TRUE(raw.send_all(std::string(kMiB, 'c')));
            } else {
                ASSERT_TRUE(raw.send_all(upload_head(alice, 4 * kMiB) + std::string(kMiB, 'c')));
            }
            // What has come is in a file, not in memory.
            ASSERT_TRUE(eventually([&] { return unnamed_files_open_in(dir.path()) == 1; }));
        }
        EXPECT_TRUE(eventually([&] { return unnamed_files_open_in(dir.path()) == 0; }))
            << "the spool file of the cut upload is still open";
        EXPECT_EQ(names_in(dir.path()), names);
        EXPECT_EQ(stored_bytes(h, alice), 0u);
    }
    EXPECT_EQ(h.send("POST", "/v1/attachments", std::string(kMiB, 'w'), alice.token,
                     "application/octet-stream").status,
              200);
}

// Uploads still arriving count against their account's quota with their announced length, from
// their head until they are stored or dropped: many at once cannot pass it together.
TEST(Uploads, UploadsStillArrivingCountAgainstTheQuota) {
    TempFolder dir;
    ServerOptions o = spooling_to(dir.path(), kMiB);
    o.attachment_quota = kMiB;
    Harness h(o, dir.path() + "/nimbra.db");
    const auto pc = h.enroll("alice");
    const auto phone = h.enroll("alice", "phone", false);
    const auto bob = h.enroll("bob");
    constexpr std::size_t kSize = 600 * 1024;
    std::string text;
    Raw first(h.port());
    ASSERT_TRUE(first.send_all(upload_head(pc, kSize, true)));
    ASSERT_EQ(first.read_reply(), 100);
    {
        // What is left beside the upload in flight, from either device of the account.
        Raw second(h.port());
        ASSERT_TRUE(second.send_all(upload_head(phone, kSize, true)));
        EXPECT_EQ(second.read_reply(&text), 507) << text;
        EXPECT_EQ(reply_json(text)["error"], "attachment quota of the account reached") << text;
    }
    {
        // Another account's quota is its own.
        Raw other(h.port());
        ASSERT_TRUE(other.send_all(upload_head(bob, kSize, true)));
        EXPECT_EQ(other.read_reply(&text), 100) << text;
    }
    ASSERT_TRUE(first.send_all(std::string(kSize, '1')));
    EXPECT_EQ(first.read_reply(&text), 200) << text;
    EXPECT_EQ(stored_bytes(h, pc), kSize);
    constexpr std::size_t kLeft = kMiB - kSize;
    {
        // An upload that is dropped half way gives its share back.
        Raw dropped(h.port());
        ASSERT_TRUE(dropped.send_all(upload_head(phone, kLeft, true)));
        ASSERT_EQ(dropped.read_reply(), 100);
        ASSERT_TRUE(dropped.send_all(std::string(kLeft / 2, 'd')));
        Raw one_byte(h.port());
        ASSERT_TRUE(one_byte.send_all(upload_head(pc, 1, true)));
        EXPECT_EQ(one_byte.read_reply(&text), 507) << text;
    }
    EXPECT_TRUE(eventually([&] {
        Raw again(h.port());
        return again.send_all(upload_head(pc, kLeft, true)) && again.read_reply() == 100;
    })) << "the dropped upload still holds its share";
    EXPECT_EQ(h.send("POST", "/v1/attachments", std::string(kLeft, 'l'), pc.token,
                     "application/octet-stream").status,
              200);
    EXPECT_EQ(stored_bytes(h, pc), kMiB);
    // The store checks the quota again with the body, for callers that pass no head.
    auto past = h.server().store().put_attachment(std::string(64, 'q'), *Uuid::parse(pc.device_id),
                                                  std::vector<std::uint8_t>(1), 0, kMiB);
    ASSERT_FALSE(past.has_value());
    EXPECT_EQ(past.error().kind, StoreErrorKind::Full);
    EXPECT_EQ(stored_bytes(h, pc), kMiB);
}

// Free space is kept on the data folder's disk for the database: an upload that could take it,
// alone or with the uploads in flight, is refused from its head, and messaging goes on.
TEST(Uploads, UploadsLeaveTheDiskReserveToTheDatabase) {
    TempFolder dir;
    const auto free = SpoolFile::free_space(dir.path());
    ASSERT_TRUE(free.has_value());
    // Uploads of 1 GiB are announced and never sent: room for one in flight (twice its length,
    // the spool file and the database's copy) with a margin of 1 GiB against other writers of
    // the disk, not for two.
    constexpr std::size_t kGiB = 1024 * kMiB;
    if (*free < 4 * kGiB) GTEST_SKIP() << "needs 4 GiB free in " << dir.path();
    struct Case {
        const char* why;
        std::size_t reserve;
        int first;
        int second;
    };
    const std::vector<Case> cases = {
        {"a disk below the reserve", SIZE_MAX / 2, 507, 507},
        {"room for one upload in flight", *free - 3 * kGiB, 100, 507},
        {"no reserve", 0, 100, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        ServerOptions o = spooling_to(dir.path(), 2 * kGiB);
        o.attachment_quota = 8 * kGiB;
        o.disk_reserve = c.reserve;
        Harness h(o);
        const auto alice = h.enroll("alice");
        const auto bob = h.enroll("bob");
        std::string text;
        Raw first(h.port());
        ASSERT_TRUE(first.send_all(upload_head(alice, kGiB, true)));
        EXPECT_EQ(first.read_reply(&text), c.first) << text;
        if (c.first == 507) {
            EXPECT_EQ(reply_json(text)["error"], "no room for attachments on the server") << text;
        }
        Raw second(h.port());
        ASSERT_TRUE(second.send_all(upload_head(bob, kGiB, true)));
        EXPECT_EQ(second.read_reply(&text), c.second) << text;
        h.send_envelope(alice, bob, "messages still go");
    }
}

// Writes to files of this process fail past `bytes` while it lives (with EFBIG instead of the
// signal), as on a full disk.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) : old_handler_(::signal(SIGXFSZ, SIG_IGN)) {
        EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &saved_), 0);
        rlimit limited = saved_;
        limited.rlim_cur = std::min(bytes, saved_.rlim_max);
        EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        ::signal(SIGXFSZ, old_handler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit saved_{};
    sighandler_t old_handler_;
};

// A spool that cannot be made or written is the server's trouble, not the client's: 503 with an
// error text, nothing stored, and uploads go on once the cause is gone.
TEST(Uploads, ASpoolThatCannotBeMadeOrWrittenGets503) {
    TempFolder dir;
    struct Case {
        const char* name;
        std::string folder;
        rlim_t file_size_limit;  // a disk that is full past this size
    };
    const std::vector<Case> cases = {
        {"the folder is missing", dir.path() + "/missing", RLIM_INFINITY},
        {"the disk is full", dir.path(), 256 * 1024},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The database is in memory: only the spool file meets the size limit.
        Harness h(spooling_to(c.folder, 2 * kMiB));
        const auto alice = h.enroll("alice");
        int status = 0;
        std::string text;
        {
            const FileSizeLimit full(c.file_size_limit);
            Raw raw(h.port());
            ASSERT_TRUE(raw.send_all(upload_head(alice, kMiB)));
            (void)raw.send_all(std::string(kMiB, 'f'));
            status = raw.read_reply(&text);
        }
        EXPECT_EQ(status, 503) << text;
        EXPECT_TRUE(reply_json(text).contains("error")) << text;
        EXPECT_NE(text.find("Connection: close"), std::string::npos) << text;
        EXPECT_EQ(stored_bytes(h, alice), 0u);
        fs::create_directories(c.folder);
        EXPECT_EQ(h.send("POST", "/v1/attachments", std::string(kMiB, 'g'), alice.token,
                         "application/octet-stream").status,
                  200);
    }
}

// The store takes a body from its pieces inside one call: a body that cannot be read whole
// leaves no row behind, not even a blob of zeros that would count against the quota.
TEST(Uploads, ABodyWhosePiecesCannotAllBeReadIsNotStored) {
    TempFolder dir;
    Harness h(test_options(), dir.path() + "/nimbra.db");
    const auto alice = h.enroll("alice");
    const Uuid device = *Uuid::parse(alice.device_id);
    Store& store = h.server().store();
    std::string bytes(kMiB + 3, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 253);
    std::size_t next = 0;  // where the next piece must begin: pieces are asked for in order
    const auto read_until = [&](std::size_t end) {
        return [&bytes, &next, end](std::size_t offset, std::span<std::uint8_t> piece) {
            if (offset != next || offset + piece.size() > bytes.size() || offset >= end) return false;
            std::memcpy(piece.data(), bytes.data() + offset, piece.size());
            next = offset + piece.size();
            return true;
        };
    };
    const std::string id(64, 'a');
    auto failed = store.put_attachment(id, device, bytes.size(), read_until(kMiB / 2), 0);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind, StoreErrorKind::Failed);
    EXPECT_GE(next, kMiB / 2) << "given up before the failing piece";
    EXPECT_EQ(store.attachment_size(id).error().kind, StoreErrorKind::NotFound);
    EXPECT_EQ(stored_bytes(h, alice), 0u);

    next = 0;
    ASSERT_TRUE(store.put_attachment(id, device, bytes.size(), read_until(SIZE_MAX), 0).has_value());
    EXPECT_EQ(next, bytes.size());
    auto back = store.get_attachment(id);
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(*back == bytes);
}

// Blobs stored before uploads were written into the last column of their row, or before they
// were stored in pieces, stay where they are, and are served from there in pieces as before.
TEST(Uploads, AttachmentsStoredBeforeTheUpgradeStillDownload) {
    ServerOptions o = test_options();
    o.attachment_limit = kMiB;
    std::string bytes(600 * 1024, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 13 % 241);
    // 3: the bytes in `data`, before `created_at`; 4: in `content`, the row's last column.
    for (const int version : {3, 4}) {
        SCOPED_TRACE("schema " + std::to_string(version));
        TempFolder dir;
        const std::string db = dir.path() + "/nimbra.db";
        TestDevice alice;
        std::string id;
        {
            Harness h(o, db);
            alice = h.enroll("alice");
            auto up = h.send("POST", "/v1/attachments", bytes, alice.token, "application/octet-stream");
            ASSERT_EQ(up.status, 200) << up.body;
            id = up.json["attachment_id"];
        }
        back_to_schema(db, version);
        Harness h(o, db);
        auto down = h.get("/v1/attachments/" + id, alice.token);
        ASSERT_EQ(down.status, 200);
        EXPECT_TRUE(down.body == bytes) << "the bytes differ";
        auto whole = h.server().store().get_attachment(id);
        ASSERT_TRUE(whole.has_value());
        EXPECT_TRUE(*whole == bytes);
        EXPECT_EQ(stored_bytes(h, alice), bytes.size());
        EXPECT_EQ(h.send("POST", "/v1/attachments", "after", alice.token, "application/octet-stream").status, 200);
        SQLite::Database raw(db, SQLite::OPEN_READONLY);
        EXPECT_EQ(raw.execAndGet("PRAGMA user_version").getInt(), kSchemaVersion);
    }
}

// A large upload is stored a piece at a time, each piece a write of its own: a message post
// made while the upload is half stored is committed without waiting for the rest, and the
// attachment shows only once it is whole.
TEST(Uploads, APostIsCommittedWhileAnUploadIsHalfStored) {
    TempFolder dir;
    Harness h(test_options(), dir.path() + "/nimbra.db");
    const auto alice = h.enroll("alice");
    const auto bob = h.enroll("bob");
    Store& store = h.server().store();
    constexpr std::size_t kSize = 4 * kMiB;
    const std::string id(64, 'h');
    std::promise<void> halfway;
    std::promise<void> posted;
    const auto posted_then = posted.get_future().share();
    bool paused = false;
    const PieceSource source = [&](std::size_t offset, std::span<std::uint8_t> piece) {
        if (offset >= kSize / 2 && !paused) {
            paused = true;
            halfway.set_value();
            // Bounded: a writer that stored the whole upload in one call would never let the
            // post be committed.
            if (posted_then.wait_for(30s) != std::future_status::ready) return false;
        }
        for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<std::uint8_t>((offset + i) * 31 % 251);
        return true;
    };
    auto upload = std::async(std::launch::async, [&] {
        return store.put_attachment(id, *Uuid::parse(alice.device_id), kSize, source, 0);
    });
    ASSERT_EQ(halfway.get_future().wait_for(30s), std::future_status::ready);
    EXPECT_EQ(store.attachment_size(id).error().kind, StoreErrorKind::NotFound) << "shown half stored";
    EXPECT_EQ(stored_bytes(h, alice), 0u);
    auto post = std::async(std::launch::async, [&] { return h.send_envelope(alice, bob, "beside"); });
    const bool committed = post.wait_for(10s) == std::future_status::ready;
    posted.set_value();
    EXPECT_TRUE(committed) << "the post waited for the upload to be stored";
    EXPECT_FALSE(post.get().empty());
    ASSERT_TRUE(upload.get().has_value());
    auto back = store.get_attachment(id);
    ASSERT_TRUE(back.has_value());
    ASSERT_EQ(back->size(), kSize);
    for (std::size_t i = 0; i < kSize; ++i)
        if (static_cast<std::uint8_t>((*back)[i]) != static_cast<std::uint8_t>(i * 31 % 251))
            FAIL() << "byte " << i << " differs";
    EXPECT_EQ(stored_bytes(h, alice), kSize);
}

// The log's pieces of a large upload are copied into the database beside the writer: posts
// are committed while that copy waits for the disk. The copy is held at its first write to the
// database file (a post only writes the log); a read kept open over the upload keeps the log
// from being copied until then.
TEST(Uploads, PostsAreCommittedWhileTheLogIsCopiedIntoTheDatabase) {
    TempFolder dir;
    HeldSyncs syncs;
    const std::string db = dir.path() + "/nimbra.db";
    Harness h(test_options(), db);
    const auto alice = h.enroll("alice");
    const auto bob = h.enroll("bob");
    Store& store = h.server().store();
    SQLite::Database reader(db, SQLite::OPEN_READONLY);
    reader.exec("BEGIN");
    ASSERT_GT(reader.execAndGet("SELECT count(*) FROM devices").getInt(), 0);
    // Past the log's length at which it is copied (4 MiB of pages).
    const std::vector<std::uint8_t> bytes(8 * kMiB, 0x5a);
    ASSERT_TRUE(store.put_attachment(std::string(64, 'c'), *Uuid::parse(alice.device_id), bytes, 0)
                    .has_value());
    syncs.hold(HeldSyncs::File::Database, HeldSyncs::Step::Write);
    const HeldSyncs::ReleasedAtEnd released(syncs);
    reader.exec("COMMIT");
    // The copy is asked for after a commit; posts go on until one is under way.
    auto post = [&] {
        auto sent = std::async(std::launch::async, [&] { return h.send_envelope(alice, bob, "beside"); });
        const bool committed = sent.wait_for(10s) == std::future_status::ready;
        if (!committed) syncs.release();  // lets it end
        return committed && !sent.get().empty();
    };
    bool held = false;
    for (int i = 0; i < 50 && !held; ++i) {
        ASSERT_TRUE(post()) << "a post waited for the copy of the log";
        held = syncs.wait_held(100ms);
    }
    ASSERT_TRUE(held) << "the log was never copied";
    EXPECT_TRUE(post()) << "a post waited for the copy of the log";
    syncs.release();
    EXPECT_EQ(store.attachment_size(std::string(64, 'c')).value_or(0), bytes.size());
}

// Pieces of uploads waiting for the writer go one to a transaction beside the posts: a post
// commits, and syncs, at most one piece with it however many uploads are being stored.
TEST(Uploads, APostIsCommittedWithOnePieceOfTheUploadsWaitingAtMost) {
    TempFolder dir;
    HeldSyncs syncs;
    Harness h(test_options(), dir.path() + "/nimbra.db");
    const auto alice = h.enroll("alice");
    const auto bob = h.enroll("bob");
    Store& store = h.server().store();
    constexpr int kUploads = 4;
    constexpr std::size_t kStoredPiece = 256 * 1024;
    // Each upload stops before its first piece, until the writer is held in a post's sync.
    std::mutex m;
    std::condition_variable cv;
    int before_first = 0;
    bool go = false;
    std::vector<std::future<StoreResult<void>>> uploads;
    for (int u = 0; u < kUploads; ++u) {
        const PieceSource source = [&](std::size_t offset, std::span<std::uint8_t> piece) {
            if (offset == 0) {
                std::unique_lock lock(m);
                ++before_first;
                cv.notify_all();
                if (!cv.wait_for(lock, 30s, [&] { return go; })) return false;
                ++before_first;  // its piece goes to the writer from here
                cv.notify_all();
            }
            std::fill(piece.begin(), piece.end(), static_cast<std::uint8_t>(offset));
            return true;
        };
        uploads.push_back(std::async(std::launch::async, [&store, &alice, source, u] {
            return store.put_attachment(std::string(63, 'p') + std::to_string(u),
                                        *Uuid::parse(alice.device_id), 2 * kStoredPiece, source, 0);
        }));
    }
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return before_first == kUploads; }));
    }
    syncs.hold(HeldSyncs::File::Log, HeldSyncs::Step::Sync);
    auto first = std::async(std::launch::async, [&] { return h.send_envelope(alice, bob, "first"); });
    const HeldSyncs::ReleasedAtEnd released(syncs);
    ASSERT_TRUE(syncs.wait_held(30s));
    {
        std::lock_guard lock(m);
        go = true;
    }
    cv.notify_all();
    // The uploads' first pieces wait for the writer, then a post does, queued on its return.
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return before_first == 2 * kUploads; }));
    }
    std::promise<StoreResult<std::vector<Uuid>>> second;
    store.enqueue_then(*Uuid::parse(alice.device_id),
                       {OutgoingItem{*Uuid::parse(bob.device_id), "second", "AAAA"}}, 0, SIZE_MAX,
                       SIZE_MAX, [&](StoreResult<std::vector<Uuid>> r) { second.set_value(std::move(r)); });
    const std::size_t synced = syncs.log_syncs().size();
    syncs.release();
    EXPECT_FALSE(first.get().empty());
    EXPECT_TRUE(second.get_future().get().has_value());
    // The first sync after the held one is the second post's; the log it wrote in between is
    // that commit's.
    const auto log = syncs.log_syncs();
    ASSERT_GT(log.size(), synced + 1);
    EXPECT_LT(log[synced + 1] - log[synced], 2 * kStoredPiece)
        << "the post was committed with more than one piece";
    for (auto& u : uploads) EXPECT_TRUE(u.get().has_value());
}

// An upload left half stored by a server that stopped (killed, or its disk gone) is deleted
// when the next one starts: it is never shown and counts against nothing.
TEST(Uploads, AnUploadLeftHalfStoredIsGoneAfterARestart) {
    TempFolder dir;
    const std::string db = dir.path() + "/nimbra.db";
    TestDevice alice;
    {
        Harness h(test_options(), db);
        alice = h.enroll("alice");
    }
    {
        SQLite::Database raw(db, SQLite::OPEN_READWRITE);
        raw.exec("INSERT INTO attachments (attachment_id, uploader, size, data, created_at, piece_size, pending) "
                 "SELECT 'left', id, 3, X'', 0, 262144, 1 FROM devices");
        raw.exec("INSERT INTO attachment_pieces (attachment, seq, data) SELECT id, 0, X'616263' FROM attachments");
    }
    Harness h(test_options(), db);
    h.server().store().settle();
    SQLite::Database raw(db, SQLite::OPEN_READONLY);
    EXPECT_EQ(raw.execAndGet("SELECT count(*) FROM attachments").getInt(), 0);
    EXPECT_EQ(raw.execAndGet("SELECT count(*) FROM attachment_pieces").getInt(), 0);
}

}  // namespace
}  // namespace nimbra::server::testing
