// SQLite backend of Store.
//
// Sections: schema and migrations; connections (statement cache, the one place where SQLite
// exceptions become StoreError) and shared lookups; the store class (group commit and reader
// pool); invitations and accounts; devices; directory; keys; queue; attachments; opening.
//
// Write transactions begin IMMEDIATE, so that a second process on the same file (the admin
// subcommands) waits for the lock instead of failing half way.
#include "server/sqlite_store.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>
#include <fmt/format.h>

#include "crypto/primitives.hpp"
#include "server/names.hpp"

namespace nimbra::server {
namespace {

// ---- schema and migrations ---------------------------------------------------------------
// kMigrations[v] takes a database from version v to v + 1. Append, never edit a released step.
constexpr std::array<const char*, kSchemaVersion> kMigrations = {
    R"sql(
CREATE TABLE invites (
  code_hash  BLOB PRIMARY KEY,
  uses_left  INTEGER NOT NULL CHECK (uses_left > 0),
  created_at INTEGER NOT NULL
) WITHOUT ROWID;

CREATE TABLE users (
  id            INTEGER PRIMARY KEY,
  user_id       TEXT NOT NULL UNIQUE,
  username      TEXT NOT NULL UNIQUE COLLATE NOCASE,
  password_hash TEXT NOT NULL,
  created_at    INTEGER NOT NULL
);

CREATE TABLE account_tokens (
  token_hash BLOB PRIMARY KEY,
  user       INTEGER NOT NULL REFERENCES users(id),
  expires_at INTEGER NOT NULL
) WITHOUT ROWID;

CREATE TABLE devices (
  id           INTEGER PRIMARY KEY,
  device_id    TEXT NOT NULL UNIQUE,
  user         INTEGER NOT NULL REFERENCES users(id),
  name         TEXT NOT NULL,
  ed25519      TEXT NOT NULL,
  curve25519   TEXT NOT NULL,
  fallback_key TEXT NOT NULL,
  fallback_sig TEXT NOT NULL,
  token_lookup BLOB NOT NULL,
  token_hash   BLOB NOT NULL,
  revoked_at   INTEGER,
  created_at   INTEGER NOT NULL
);
CREATE INDEX devices_by_user ON devices(user);
CREATE INDEX devices_by_token ON devices(token_lookup);

CREATE TABLE one_time_keys (
  seq       INTEGER PRIMARY KEY,
  device    INTEGER NOT NULL REFERENCES devices(id),
  key_id    TEXT NOT NULL,
  key       TEXT NOT NULL,
  signature TEXT NOT NULL,
  UNIQUE (device, key_id)
);
CREATE INDEX one_time_keys_oldest ON one_time_keys(device, seq);

CREATE TABLE queue (
  queue_id   INTEGER PRIMARY KEY AUTOINCREMENT,
  message_id TEXT NOT NULL,
  recipient  INTEGER NOT NULL REFERENCES devices(id),
  sender     INTEGER NOT NULL REFERENCES devices(id),
  blob       TEXT NOT NULL,
  queued_at  INTEGER NOT NULL
);
CREATE INDEX queue_by_recipient ON queue(recipient, queue_id);
CREATE INDEX queue_by_message ON queue(recipient, message_id);

CREATE TABLE attachments (
  attachment_id TEXT PRIMARY KEY,
  uploader      INTEGER NOT NULL REFERENCES devices(id),
  size          INTEGER NOT NULL,
  data          BLOB NOT NULL,
  created_at    INTEGER NOT NULL
) WITHOUT ROWID;
)sql",
    // Attachments get a row id, so that a reply can read its blob in pieces (incremental blob
    // I/O needs one); quotas get running totals and retention its indexes.
    R"sql(
CREATE TABLE attachment_blobs (
  id            INTEGER PRIMARY KEY,
  attachment_id TEXT NOT NULL UNIQUE,
  uploader      INTEGER NOT NULL REFERENCES devices(id),
  size          INTEGER NOT NULL,
  data          BLOB NOT NULL,
  created_at    INTEGER NOT NULL
);
INSERT INTO attachment_blobs (attachment_id, uploader, size, data, created_at)
  SELECT attachment_id, uploader, size, data, created_at FROM attachments;
DROP TABLE attachments;
ALTER TABLE attachment_blobs RENAME TO attachments;
CREATE INDEX attachments_by_uploader ON attachments(uploader);
CREATE INDEX attachments_by_age ON attachments(created_at);
CREATE INDEX queue_by_sender ON queue(sender, queued_at);

CREATE TABLE queue_totals (
  device    INTEGER PRIMARY KEY REFERENCES devices(id),
  envelopes INTEGER NOT NULL,
  bytes     INTEGER NOT NULL
);
INSERT INTO queue_totals (device, envelopes, bytes)
  SELECT recipient, count(*), sum(length(blob)) FROM queue GROUP BY recipient;
CREATE TRIGGER queue_totals_add AFTER INSERT ON queue BEGIN
  INSERT INTO queue_totals (device, envelopes, bytes) VALUES (NEW.recipient, 1, length(NEW.blob))
    ON CONFLICT (device) DO UPDATE SET envelopes = envelopes + 1, bytes = bytes + excluded.bytes;
END;
CREATE TRIGGER queue_totals_remove AFTER DELETE ON queue BEGIN
  UPDATE queue_totals SET envelopes = envelopes - 1, bytes = bytes - length(OLD.blob)
    WHERE device = OLD.recipient;
END;
)sql",
    // User names become unique by their Unicode key (see names.hpp) instead of ASCII case alone.
    // Existing names keep their rows and sign in as before; of names that already share a key
    // the oldest takes it, and the others are left without one (still unique by NOCASE).
    R"sql(
ALTER TABLE users ADD COLUMN name_key TEXT;
CREATE UNIQUE INDEX users_by_name_key ON users(name_key);
UPDATE OR IGNORE users SET name_key = nimbra_name_key(username);
)sql",
    // Uploads are written into a blob of zeros in pieces (incremental blob I/O). SQLite leaves
    // such a blob unwritten in memory only when it is the last value of its row; before
    // `created_at` it was built whole, twice the upload's size for the length of the insert. So
    // blobs go to a column at the end from now on, with an empty `data`; those stored before
    // keep theirs in `data`, and nothing is copied.
    R"sql(
ALTER TABLE attachments ADD COLUMN content BLOB;
)sql",
    // Uploads are stored a piece at a time, each piece a short call of the writer's own, so that
    // a large one never holds up the message posts committed meanwhile: the pieces are rows of
    // their own, and the attachment is `pending` until its last piece is in. Attachments stored
    // before keep their one blob.
    R"sql(
CREATE TABLE attachment_pieces (
  attachment INTEGER NOT NULL REFERENCES attachments(id) ON DELETE CASCADE,
  seq        INTEGER NOT NULL,
  data       BLOB NOT NULL,
  PRIMARY KEY (attachment, seq)
);
ALTER TABLE attachments ADD COLUMN piece_size INTEGER;
ALTER TABLE attachments ADD COLUMN pending INTEGER NOT NULL DEFAULT 0;
)sql",
    // User names get a second key, their confusable skeleton (see names.hpp). As with the first,
    // names that already share one keep their rows and sign in as before: the oldest takes the
    // key, the others are left without one, and only new names are refused.
    R"sql(
ALTER TABLE users ADD COLUMN name_skeleton TEXT;
CREATE UNIQUE INDEX users_by_name_skeleton ON users(name_skeleton);
UPDATE OR IGNORE users SET name_skeleton = nimbra_name_skeleton(username);
)sql",
};

// The device token's lookup key: the first 8 bytes of its hash. The full hash is then compared
// in constant time, so the index lookup is the only step whose timing depends on the token.
constexpr std::size_t kLookupBytes = 8;

std::string uuid_text(const Uuid& u) { return u.to_string(); }

StoreResult<Uuid> read_uuid(const SQLite::Column& c) {
    auto u = Uuid::parse(c.getString());
    if (!u) return store_fail(StoreErrorKind::Failed, "corrupt id in database");
    return *u;
}

StoreResult<Uuid> fresh_uuid() {
    auto u = Uuid::new_v4();
    if (!u) return store_fail(StoreErrorKind::Failed, "random source unavailable");
    return *u;
}

void bind_blob(SQLite::Statement& st, int index, std::span<const std::uint8_t> bytes) {
    st.bind(index, bytes.data(), static_cast<int>(bytes.size()));
}

// ---- connections ---------------------------------------------------------------------------
// One SQLite connection with its prepared statements. Used by one thread at a time.
class Connection {
public:
    explicit Connection(std::unique_ptr<SQLite::Database> db) : db_(std::move(db)) {}

    SQLite::Database& db() { return *db_; }

    // A prepared statement for `sql` (a string literal), reset and with its bindings cleared.
    SQLite::Statement& query(const char* sql) {
        auto& slot = statements_[sql];
        if (!slot) {
            slot = std::make_unique<SQLite::Statement>(*db_, sql);
        } else {
            slot->tryReset();
            slot->clearBindings();
        }
        used_.push_back(slot.get());
        return *slot;
    }

    // Runs `body` on this connection; SQLite's exceptions become Failed here and nowhere else.
    // Every statement it used is reset afterwards: a stepped, unreset SELECT would hold its read
    // snapshot open, hiding later commits and stalling WAL checkpoints.
    template <typename F>
    auto run(F&& body) -> std::invoke_result_t<F, Connection&> {
        struct ResetUsed {
            Connection& c;
            ~ResetUsed() { c.reset_used(); }
        } reset_used{*this};
        try {
            return body(*this);
        } catch (const SQLite::Exception& e) {
            return store_fail(StoreErrorKind::Failed, fmt::format("database: {}", e.what()));
        } catch (const std::bad_alloc&) {
            return store_fail(StoreErrorKind::Failed, "out of memory");
        } catch (const std::exception& e) {
            return store_fail(StoreErrorKind::Failed, fmt::format("store: {}", e.what()));
        }
    }

    void reset_used() {
        for (auto* st : used_) st->tryReset();
        used_.clear();
    }

private:
    std::unique_ptr<SQLite::Database> db_;
    std::unordered_map<const char*, std::unique_ptr<SQLite::Statement>> statements_;
    std::vector<SQLite::Statement*> used_;
};

// Internal row id of a device by its id text, with its revocation mark.
struct DeviceRow {
    std::int64_t id = 0;
    bool revoked = false;
};

std::optional<DeviceRow> device_row(Connection& c, const Uuid& device) {
    auto& st = c.query("SELECT id, revoked_at IS NOT NULL FROM devices WHERE device_id = ?");
    st.bind(1, uuid_text(device));
    if (!st.executeStep()) return std::nullopt;
    return DeviceRow{st.getColumn(0).getInt64(), st.getColumn(1).getInt() != 0};
}

std::optional<std::int64_t> user_row(Connection& c, const Uuid& user) {
    auto& st = c.query("SELECT id FROM users WHERE user_id = ?");
    st.bind(1, uuid_text(user));
    if (!st.executeStep()) return std::nullopt;
    return st.getColumn(0).getInt64();
}

struct UserRow {
    std::int64_t row = 0;
    Uuid user_id;
    std::string username;
    std::string password_hash;
};

StoreResult<UserRow> user_by_name(Connection& c, std::string_view username) {
    // The NOCASE index finds the row; the second test keeps the match exact.
    auto& st = c.query(
        "SELECT id, user_id, username, password_hash FROM users "
        "WHERE username = ?1 AND username = ?1 COLLATE BINARY");
    st.bind(1, std::string(username));
    if (!st.executeStep()) return store_fail(StoreErrorKind::NotFound, "no such user");
    auto id = read_uuid(st.getColumn(1));
    if (!id) return tl::unexpected(id.error());
    return UserRow{st.getColumn(0).getInt64(), *id, st.getColumn(2).getString(),
                   st.getColumn(3).getString()};
}

std::vector<DeviceInfo> device_list(Connection& c, std::int64_t user, bool active_only) {
    auto& st = c.query(active_only
                           ? "SELECT device_id, name, ed25519, curve25519, 0, created_at FROM "
                             "devices WHERE user = ? AND revoked_at IS NULL ORDER BY id"
                           : "SELECT device_id, name, ed25519, curve25519, revoked_at IS NOT NULL, "
                             "created_at FROM devices WHERE user = ? ORDER BY id");
    st.bind(1, user);
    std::vector<DeviceInfo> out;
    while (st.executeStep()) {
        auto id = Uuid::parse(st.getColumn(0).getString());
        if (!id) continue;  // unreachable: ids are written canonical
        out.push_back(DeviceInfo{*id, st.getColumn(1).getString(), st.getColumn(2).getString(),
                                 st.getColumn(3).getString(), st.getColumn(4).getInt() != 0,
                                 st.getColumn(5).getInt64()});
    }
    return out;
}

// ---- the store class ----------------------------------------------------------------------
// Writes go to one writer thread that commits them in batches (group commit): every call that
// arrives while a commit is being made to disk joins the next transaction, each inside its own
// savepoint so that a failing call undoes only its own changes, and the batch pays one fsync.
// A call returns only after the commit that holds it.
//
// Acknowledgements are the exception: they need no durability (a lost one only makes the
// client see an envelope again, which it recognizes), so an acknowledgement marks its entries
// in memory, which reads leave out; the deletion is committed with the writer's next batch, in
// a transaction of its own ahead of the synced one, and the acknowledgement is answered then.
//
// Reads run on a pool of reader connections in parallel with the writer (WAL); an in-memory
// database has no second connection, so there reads go through the writer thread too.
//
// The log is copied into the database (checkpointed) on a connection and thread of its own,
// beside the writer's commits: run by the writer, a checkpoint of the pieces of a large upload
// held every post committed after it for the copy and its sync. The writer copies only what
// was committed while the last such checkpoint ran, so that the log can start over, or all of
// it once the log has grown past a bound.
class SqliteStore final : public Store {
public:
    SqliteStore(std::unique_ptr<Connection> writer, std::vector<std::unique_ptr<Connection>> readers,
                std::unique_ptr<Connection> checkpointer)
        : writer_(std::move(writer)), checkpointer_(std::move(checkpointer)), readers_(readers.size()) {
        for (std::size_t i = 0; i < readers.size(); ++i) readers_[i].connection = std::move(readers[i]);
        if (checkpointer_) {
            // Replaces SQLite's own checkpoints after a commit, which would run on the writer.
            sqlite3_wal_hook(writer_->db().getHandle(), &SqliteStore::log_grew, this);
            checkpoint_thread_ = std::thread([this] { checkpoint_loop(); });
        }
        writer_thread_ = std::thread([this] { writer_loop(); });
    }
    ~SqliteStore() override {
        {
            std::lock_guard lock(jobs_mutex_);
            stopping_ = true;
        }
        jobs_cv_.notify_one();
        writer_thread_.join();
        if (checkpoint_thread_.joinable()) {
            {
                std::lock_guard lock(log_mutex_);
                log_.stopping = true;
            }
            log_cv_.notify_one();
            checkpoint_thread_.join();
        }
    }

    StoreResult<void> add_invite(const TokenHash& code, int uses, std::int64_t now) override;
    StoreResult<bool> invite_usable(const TokenHash& code) override;
    StoreResult<Uuid> create_user(const TokenHash& invite, std::string_view username,
                                  std::string_view password_hash, std::int64_t now) override;
    StoreResult<UserLogin> find_login(std::string_view username) override;
    StoreResult<void> add_account_token(const TokenHash& token, const Uuid& user,
                                        std::int64_t now, std::int64_t expires_at) override;
    StoreResult<Uuid> enroll_device(const TokenHash& account_token, const NewDevice& device,
                                    std::int64_t now) override;
    StoreResult<DeviceAuth> authenticate(const TokenHash& device_token) override;
    StoreResult<std::vector<DeviceInfo>> devices_of(const Uuid& user) override;
    StoreResult<RevokeOutcome> revoke_device(const Uuid& device, std::int64_t now) override;
    StoreResult<std::vector<UserSummary>> list_users() override;
    StoreResult<UserDevices> find_user(std::string_view username) override;
    StoreResult<std::size_t> add_one_time_keys(const Uuid& device,
                                               std::span<const OneTimeKey> keys,
                                               std::size_t max_held) override;
    StoreResult<std::vector<ClaimedKey>> claim_keys(const Uuid& user) override;
    StoreResult<std::vector<Uuid>> enqueue(const Uuid& sender,
                                           std::span<const OutgoingItem> items, std::int64_t now,
                                           std::size_t max_envelopes,
                                           std::size_t max_bytes) override;
    void enqueue_then(const Uuid& sender, std::vector<OutgoingItem> items, std::int64_t now,
                      std::size_t max_envelopes, std::size_t max_bytes,
                      std::function<void(StoreResult<std::vector<Uuid>>)> done) override;
    void set_completion_executor(CompletionExecutor run) override {
        std::lock_guard lock(executor_mutex_);
        executor_ = std::move(run);
    }
    void settle() override;
    StoreResult<std::vector<QueuedItem>> queued_for(const Uuid& device, std::size_t limit,
                                                    std::size_t max_bytes,
                                                    bool* cut_by_bytes) override;
    StoreResult<std::size_t> acknowledge(const Uuid& device,
                                         std::span<const std::string> message_ids) override;
    void acknowledge_then(const Uuid& device, std::vector<std::string> message_ids,
                          std::function<void(StoreResult<std::size_t>)> done) override;
    using Store::put_attachment;
    StoreResult<void> put_attachment(std::string_view id, const Uuid& uploader, std::size_t size,
                                     const PieceSource& read_piece, std::int64_t now,
                                     std::size_t account_quota) override;
    StoreResult<std::size_t> attachment_bytes(const Uuid& device) override;
    StoreResult<std::string> get_attachment(std::string_view id) override;
    StoreResult<std::size_t> attachment_size(std::string_view id) override;
    StoreResult<std::string> read_attachment(std::string_view id, std::size_t offset,
                                             std::size_t length) override;
    StoreResult<std::size_t> delete_expired_attachments(std::int64_t cutoff) override;
    StoreResult<void> drop_unfinished_attachments() override;

private:
    enum class Sync : std::uint8_t { Full, Light };

    // One call for the writer. `apply` runs it inside the batch and says whether its changes
    // stay; `fail` replaces its result when the batch's commit fails. A caller waits on `done`;
    // a job nobody waits for has `settled` instead, is told on the writer whether its changes
    // were committed, or `complete`, which the completion executor runs; either kind is deleted
    // by the writer.
    struct Job {
        std::function<bool(Connection&)> apply;
        std::function<void(StoreError)> fail;
        std::function<void(bool committed)> settled;
        std::function<void()> complete;
        Sync sync = Sync::Full;
        bool piece = false;  // a piece of an upload: one per batch, so that posts wait for one at most
        bool kept = false;
        bool done = false;  // under done_mutex_
    };
    // Callers wait for their jobs on one condition variable that the writer signals once per
    // batch: waking each caller on its own made the writer spend about a third of a batch's
    // commit time in wake-up calls, during which it committed nothing.
    std::mutex done_mutex_;
    std::condition_variable done_cv_;
    void wait_done(Job& job) {
        std::unique_lock lock(done_mutex_);
        done_cv_.wait(lock, [&job] { return job.done; });
    }

    template <typename F>
    auto write_as(Sync sync, F&& body, bool piece = false) -> std::invoke_result_t<F, Connection&> {
        using R = std::invoke_result_t<F, Connection&>;
        std::optional<R> result;
        Job job;
        job.sync = sync;
        job.piece = piece;
        job.apply = [&](Connection& c) {
            result.emplace(c.run(body));
            return result->has_value();
        };
        job.fail = [&](StoreError e) { result.emplace(tl::unexpected(std::move(e))); };
        {
            std::lock_guard lock(jobs_mutex_);
            jobs_.push_back(&job);
        }
        jobs_cv_.notify_one();
        wait_done(job);
        return std::move(*result);
    }
    // Hands `body` to the writer without waiting for it.
    template <typename F>
    void write_later(F body, std::function<void(bool committed)> settled) {
        auto* job = new Job;
        job->sync = Sync::Light;
        job->apply = [body = std::move(body)](Connection& c) { return c.run(body).has_value(); };
        job->fail = [](StoreError) {};
        job->settled = std::move(settled);
        {
            std::lock_guard lock(jobs_mutex_);
            jobs_.push_back(job);
        }
        jobs_cv_.notify_one();
    }

    // Hands `body` to the writer; `done` gets its result after the commit, from the completion
    // executor.
    template <typename F, typename Done>
    void write_then(Sync sync, F body, Done done) {
        using R = std::invoke_result_t<F&, Connection&>;
        auto result = std::make_shared<std::optional<R>>();
        auto* job = new Job;
        job->sync = sync;
        job->apply = [body = std::move(body), result](Connection& c) {
            result->emplace(c.run(body));
            return (*result)->has_value();
        };
        job->fail = [result](StoreError e) { result->emplace(tl::unexpected(std::move(e))); };
        job->complete = [result, done = std::move(done)]() mutable { done(std::move(**result)); };
        {
            std::lock_guard lock(jobs_mutex_);
            jobs_.push_back(job);
        }
        jobs_cv_.notify_one();
    }
    // Runs the completions of a batch, all of them on one thread of the executor: waking one
    // thread per batch keeps the writer committing.
    void hand_on(std::vector<std::function<void()>> completions);
    std::mutex executor_mutex_;
    CompletionExecutor executor_;

    template <typename F>
    auto write(F&& body) {
        return write_as(Sync::Full, std::forward<F>(body));
    }
    template <typename F>
    auto write_light(F&& body) {
        return write_as(Sync::Light, std::forward<F>(body));
    }

    template <typename F>
    auto read(F&& body) -> std::invoke_result_t<F, Connection&> {
        if (readers_.empty()) return write_light(std::forward<F>(body));
        Reader& r = take_reader();
        auto result = r.connection->run(body);
        r.busy.store(false);  // ordered before the waiters are counted
        if (reader_waiters_.load() > 0) {
            // Taken under the mutex, so that a waiter between its check and its sleep still sees it.
            { std::lock_guard lock(readers_mutex_); }
            readers_cv_.notify_one();
        }
        return result;
    }

    // A free reader connection, waiting for one when all are busy. A thread tries the one it
    // had last time first: the pool's one mutex, taken by every read, was where the HTTP
    // threads queued.
    struct Reader {
        std::unique_ptr<Connection> connection;
        std::atomic<bool> busy{false};
    };
    Reader& take_reader() {
        thread_local std::size_t last = std::hash<std::thread::id>{}(std::this_thread::get_id());
        const std::size_t n = readers_.size();
        auto try_all = [&]() -> Reader* {
            for (std::size_t k = 0; k < n; ++k) {
                const std::size_t i = (last + k) % n;
                if (!readers_[i].busy.exchange(true)) {
                    last = i;
                    return &readers_[i];
                }
            }
            return nullptr;
        };
        if (Reader* r = try_all()) return *r;
        std::unique_lock lock(readers_mutex_);
        ++reader_waiters_;
        Reader* r = nullptr;
        readers_cv_.wait(lock, [&] { return (r = try_all()) != nullptr; });
        --reader_waiters_;
        return *r;
    }

    void writer_loop();
    // Moves the waiting jobs into `batch`, pieces of uploads but one left waiting behind the
    // others (jobs_mutex_ held). A batch under way takes them only up to the first call nobody
    // waits for: that one and those after it stay, in order, for the next batch, which commits
    // it ahead of its sync.
    enum class Take : std::uint8_t { All, UpToUnwaited };
    void take_jobs(std::vector<Job*>& batch, Take take = Take::All);
    void commit_batch(std::vector<Job*>& batch, Sync sync);
    // Releases the callers of `jobs`, which are done with.
    void finish(const std::vector<Job*>& jobs);

    std::unique_ptr<Connection> writer_;
    std::thread writer_thread_;

    // Checkpoints. The log's length in frames after the writer's last commit, and the round it
    // is in: a round ends when the log starts over.
    static int log_grew(void* self, sqlite3*, const char*, int frames);
    int log_frames_ = 0;           // writer thread only
    std::uint64_t log_round_ = 0;  // writer thread only
    // A log this long is handed to the checkpointer (SQLite's own default, 4 MiB of pages);
    // the writer copies what is left after it when that is at most kWriterCopyFrames, or all
    // of the log once it is kMaxLogFrames long.
    static constexpr int kCheckpointFrames = 1000;
    static constexpr int kWriterCopyFrames = 256;
    static constexpr int kMaxLogFrames = 16'000;
    void checkpoint_loop();
    // After each batch, on the writer: hands the log on or copies what is left of it.
    void tend_log();
    std::unique_ptr<Connection> checkpointer_;  // none for an in-memory database
    std::thread checkpoint_thread_;
    std::mutex log_mutex_;
    std::condition_variable log_cv_;
    struct LogState {
        bool wanted = false;   // the writer asks for a checkpoint
        bool running = false;
        bool stopping = false;
        std::uint64_t round = 0;  // the round it was asked in
        // Where the last checkpoint copied the whole log to, in the round it was asked in.
        std::optional<std::pair<std::uint64_t, int>> copied_all;
    } log_;
    std::mutex jobs_mutex_;
    std::condition_variable jobs_cv_;
    std::vector<Job*> jobs_;
    bool stopping_ = false;
    std::optional<Sync> writer_sync_;  // the writer connection's synchronous setting
    static constexpr std::size_t kMaxBatch = 512;  // calls a batch takes in after it began

    // Commits made so far; a read that loads n before it starts sees every commit up to n.
    std::atomic<std::uint64_t> commits_{0};

    // Acknowledged queue entries whose deletion may not be visible to every read yet: device →
    // message id → the commit that deleted it (kPending until then). Reads leave these out.
    // A committed mark is needed only while a queue read runs that began before its commit:
    // it is forgotten as soon as none does, whether or not its device reads again. Past
    // kMaxMarks, acknowledgements wait for their deletion instead of marking.
    static constexpr std::uint64_t kPending = UINT64_MAX;
    static constexpr std::size_t kMaxMarks = 100'000;
    struct CommittedMark {
        std::uint64_t commit;
        Uuid device;
        std::string message_id;
    };
    std::mutex acks_mutex_;
    std::unordered_map<Uuid, std::unordered_map<std::string, std::uint64_t>> acked_;
    std::size_t marks_ = 0;                      // entries of acked_
    std::deque<CommittedMark> committed_marks_;  // in commit order
    std::multiset<std::uint64_t> active_reads_;  // the start of every queue read running
    // Drops `id` of `device` when its mark still says `commit` (acks_mutex_ held).
    void drop_mark(const Uuid& device, const std::string& id, std::optional<std::uint64_t> commit);
    // Forgets committed marks no running read can need (acks_mutex_ held).
    void forget_seen_marks();
    StoreResult<std::size_t> delete_acknowledged(const Uuid& device,
                                                 std::span<const std::string> ids);
    // Acknowledged entries whose deletion has not been taken by a writer job yet.
    struct PendingDelete {
        Uuid device;
        std::vector<std::string> ids;
        std::function<void(bool committed)> answer;  // for the acknowledgement's completion
    };
    std::mutex deletes_mutex_;
    std::vector<PendingDelete> pending_deletes_;
    bool delete_job_queued_ = false;  // a job that will take pending_deletes_ is queued

public:
    std::size_t acknowledgement_marks() override {
        std::lock_guard lock(acks_mutex_);
        return marks_;
    }

private:

    std::vector<Reader> readers_;
    std::mutex readers_mutex_;
    std::condition_variable readers_cv_;
    std::atomic<int> reader_waiters_{0};
};

void SqliteStore::writer_loop() {
    for (;;) {
        std::vector<Job*> batch;
        {
            std::unique_lock lock(jobs_mutex_);
            jobs_cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
            if (jobs_.empty()) return;  // stopping, nothing left
            take_jobs(batch);
        }
        // One transaction for everything waiting; it is synced when any call in it needs that.
        const bool durable = std::any_of(batch.begin(), batch.end(),
                                         [](const Job* j) { return j->sync == Sync::Full; });
        // Calls nobody waits for (the deletions of acknowledged entries) go first, in a
        // transaction of their own that is not synced: their callers learn whether it was
        // committed without waiting for the fsync the calls beside them need. The next synced
        // commit makes them durable too, since the log is synced up to its end.
        const auto unwaited = std::stable_partition(batch.begin(), batch.end(),
                                                    [](const Job* j) { return bool(j->settled); });
        if (durable && unwaited != batch.begin()) {
            std::vector<Job*> light(batch.begin(), unwaited);
            batch.erase(batch.begin(), unwaited);
            commit_batch(light, Sync::Light);
            finish(light);
        }
        commit_batch(batch, durable ? Sync::Full : Sync::Light);
        finish(batch);
        tend_log();
    }
}

void SqliteStore::take_jobs(std::vector<Job*>& batch, Take take) {
    bool piece = std::any_of(batch.begin(), batch.end(), [](const Job* j) { return j->piece; });
    const auto end = take == Take::All ? jobs_.end()
                                       : std::find_if(jobs_.begin(), jobs_.end(),
                                                      [](const Job* j) { return bool(j->settled); });
    auto kept = std::remove_if(jobs_.begin(), end, [&](Job* j) {
        if (j->piece && std::exchange(piece, true)) return false;
        batch.push_back(j);
        return true;
    });
    jobs_.erase(kept, end);
}

int SqliteStore::log_grew(void* self, sqlite3*, const char*, int frames) {
    auto& store = *static_cast<SqliteStore*>(self);
    if (frames < store.log_frames_) ++store.log_round_;
    store.log_frames_ = frames;
    return SQLITE_OK;
}

void SqliteStore::tend_log() {
    const int frames = log_frames_;
    if (!checkpointer_ || frames < kCheckpointFrames) return;
    bool copy = false;
    {
        std::lock_guard lock(log_mutex_);
        if (log_.running) {
            // Asked for already; what it leaves is looked at after the next batch.
        } else if (log_.copied_all && log_.copied_all->first == log_round_ &&
                   frames - log_.copied_all->second <= kWriterCopyFrames) {
            copy = true;
            log_.copied_all.reset();
        } else if (frames >= kMaxLogFrames) {
            copy = true;
        } else if (!log_.wanted) {
            log_.wanted = true;
            log_.round = log_round_;
            log_cv_.notify_one();
        }
    }
    // Copied by the writer itself, nothing is committed meanwhile, so the copy is whole and the
    // next commit starts the log over (unless a read still needs it).
    if (copy)
        (void)sqlite3_wal_checkpoint_v2(writer_->db().getHandle(), nullptr,
                                        SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
}

void SqliteStore::checkpoint_loop() {
    std::unique_lock lock(log_mutex_);
    for (;;) {
        log_cv_.wait(lock, [&] { return log_.stopping || log_.wanted; });
        if (log_.stopping) return;
        log_.wanted = false;
        log_.running = true;
        const std::uint64_t round = log_.round;
        lock.unlock();
        // Passive: it copies what no read still needs and never waits for the writer.
        int frames = -1;
        int copied = -1;
        const int rc = sqlite3_wal_checkpoint_v2(checkpointer_->db().getHandle(), nullptr,
                                                 SQLITE_CHECKPOINT_PASSIVE, &frames, &copied);
        lock.lock();
        log_.running = false;
        // What was committed meanwhile the writer copies, or hands on again, after its next
        // batch; a copy held back by a read that still needs the log is asked for again then.
        if (rc == SQLITE_OK && frames >= 0 && copied == frames) log_.copied_all.emplace(round, frames);
        else log_.copied_all.reset();
    }
}

void SqliteStore::settle() {
    // Every call before it is in its batch or an earlier one, all finished when it is.
    (void)write_light([](Connection&) -> StoreResult<void> { return {}; });
}

void SqliteStore::hand_on(std::vector<std::function<void()>> completions) {
    CompletionExecutor run;
    {
        std::lock_guard lock(executor_mutex_);
        run = executor_;
    }
    auto all = [completions = std::move(completions)]() mutable {
        // One that throws must not keep the others' callers waiting.
        for (auto& f : completions) {
            try {
                f();
            } catch (...) {
            }
        }
    };
    if (run) run(std::move(all));
    else all();
}

void SqliteStore::finish(const std::vector<Job*>& jobs) {
    std::vector<Job*> unwaited;
    std::vector<std::function<void()>> completions;
    bool waited_for = false;
    {
        std::lock_guard lock(done_mutex_);
        for (auto* j : jobs) {
            if (j->complete) {
                completions.push_back(std::move(j->complete));
                delete j;
            } else if (j->settled) {
                unwaited.push_back(j);
            } else {
                j->done = true;  // its caller may return, and free it, from here on
                waited_for = true;
            }
        }
    }
    // Handed on before any waiting caller is released, so that `settle` finds them handed on.
    if (!completions.empty()) hand_on(std::move(completions));
    if (waited_for) done_cv_.notify_all();
    for (auto* j : unwaited) {
        j->settled(j->kept);
        delete j;
    }
}

void SqliteStore::commit_batch(std::vector<Job*>& batch, Sync sync) {
    auto fail_all = [&](const std::string& why) {
        for (auto* j : batch) {
            j->kept = false;
            j->fail(StoreError{StoreErrorKind::Failed, why});
        }
    };
    // The savepoint statements below stay prepared; the jobs reset their own statements.
    struct ResetAfter {
        Connection& c;
        ~ResetAfter() { c.reset_used(); }
    } reset_after{*writer_};
    try {
        if (writer_sync_ != sync) {
            writer_->query(sync == Sync::Full ? "PRAGMA synchronous = FULL" : "PRAGMA synchronous = NORMAL")
                .exec();
            writer_sync_ = sync;
        }
        // Prepared once, like the statements of every call, rather than parsed per batch.
        writer_->query("BEGIN IMMEDIATE").exec();
    } catch (const SQLite::Exception& e) {
        fail_all(fmt::format("database: {}", e.what()));
        return;
    }
    try {
        for (std::size_t applied = 0; applied < batch.size();) {
            for (; applied < batch.size(); ++applied) {
                Job* j = batch[applied];
                writer_->query("SAVEPOINT call").exec();
                j->kept = j->apply(*writer_);
                if (!j->kept) writer_->query("ROLLBACK TO call").exec();
                writer_->query("RELEASE call").exec();
            }
            // Calls that arrived while this batch was applied join it rather than wait a whole
            // commit for the next one: the fsync is still ahead. Only a synced batch takes
            // them (any of them may need the sync), and only up to a size that keeps the
            // first callers' wait bounded.
            if (sync != Sync::Full || batch.size() >= kMaxBatch) break;
            std::lock_guard lock(jobs_mutex_);
            take_jobs(batch, Take::UpToUnwaited);
        }
        writer_->query("COMMIT").exec();
        commits_.fetch_add(1);
    } catch (const SQLite::Exception& e) {
        // Nothing of the batch was committed, including calls that had succeeded in it.
        writer_->db().tryExec("ROLLBACK");
        fail_all(fmt::format("database: {}", e.what()));
    }
}

// ---- invitations and accounts -------------------------------------------------------------
StoreResult<void> SqliteStore::add_invite(const TokenHash& code, int uses, std::int64_t now) {
    return write([&](Connection& c) -> StoreResult<void> {
        auto& st = c.query("INSERT INTO invites (code_hash, uses_left, created_at) VALUES (?, ?, ?)");
        bind_blob(st, 1, code);
        st.bind(2, uses);
        st.bind(3, now);
        st.exec();
        return {};
    });
}

StoreResult<bool> SqliteStore::invite_usable(const TokenHash& code) {
    return read([&](Connection& c) -> StoreResult<bool> {
        auto& st = c.query("SELECT 1 FROM invites WHERE code_hash = ? AND uses_left > 0");
        bind_blob(st, 1, code);
        return st.executeStep();
    });
}

StoreResult<Uuid> SqliteStore::create_user(const TokenHash& invite, std::string_view username,
                                           std::string_view password_hash, std::int64_t now) {
    return write([&](Connection& c) -> StoreResult<Uuid> {
        auto& inv = c.query("SELECT uses_left FROM invites WHERE code_hash = ?");
        bind_blob(inv, 1, invite);
        if (!inv.executeStep()) return store_fail(StoreErrorKind::Refused, "invalid invitation");
        const int uses_left = inv.getColumn(0).getInt();

        const auto key = user_name_key(username);
        const auto skeleton = user_name_skeleton(username);
        if (!key || !skeleton) return store_fail(StoreErrorKind::Failed, "user name is not UTF-8");
        auto& taken = c.query(
            "SELECT 1 FROM users WHERE name_key = ?1 OR username = ?2 OR name_skeleton = ?3");
        taken.bind(1, *key);
        taken.bind(2, std::string(username));
        taken.bind(3, *skeleton);
        if (taken.executeStep()) return store_fail(StoreErrorKind::Conflict, "username taken");

        auto id = fresh_uuid();
        if (!id) return tl::unexpected(id.error());
        auto& ins = c.query(
            "INSERT INTO users (user_id, username, password_hash, created_at, name_key, "
            "name_skeleton) VALUES (?, ?, ?, ?, ?, ?)");
        ins.bind(1, uuid_text(*id));
        ins.bind(2, std::string(username));
        ins.bind(3, std::string(password_hash));
        ins.bind(4, now);
        ins.bind(5, *key);
        ins.bind(6, *skeleton);
        ins.exec();

        // A used-up invitation is deleted rather than kept at zero: no dead secrets linger.
        auto& spend = c.query(uses_left > 1
                                ? "UPDATE invites SET uses_left = uses_left - 1 WHERE code_hash = ?"
                                : "DELETE FROM invites WHERE code_hash = ?");
        bind_blob(spend, 1, invite);
        spend.exec();
        return *id;
    });
}

StoreResult<UserLogin> SqliteStore::find_login(std::string_view username) {
    return read([&](Connection& c) -> StoreResult<UserLogin> {
        return user_by_name(c, username).map(
            [](UserRow&& u) { return UserLogin{u.user_id, std::move(u.password_hash)}; });
    });
}

StoreResult<void> SqliteStore::add_account_token(const TokenHash& token, const Uuid& user,
                                                 std::int64_t now, std::int64_t expires_at) {
    return write([&](Connection& c) -> StoreResult<void> {
        auto row = user_row(c, user);
        if (!row) return store_fail(StoreErrorKind::NotFound, "no such user");
        // Expired tokens are useless; clearing them here keeps the table small.
        auto& purge = c.query("DELETE FROM account_tokens WHERE expires_at <= ?");
        purge.bind(1, now);
        purge.exec();
        auto& ins = c.query("INSERT INTO account_tokens (token_hash, user, expires_at) VALUES (?, ?, ?)");
        bind_blob(ins, 1, token);
        ins.bind(2, *row);
        ins.bind(3, expires_at);
        ins.exec();
        return {};
    });
}

StoreResult<Uuid> SqliteStore::enroll_device(const TokenHash& account_token,
                                             const NewDevice& device, std::int64_t now) {
    return write([&](Connection& c) -> StoreResult<Uuid> {
        auto& tok = c.query("SELECT user, expires_at FROM account_tokens WHERE token_hash = ?");
        bind_blob(tok, 1, account_token);
        if (!tok.executeStep() || tok.getColumn(1).getInt64() <= now)
            return store_fail(StoreErrorKind::Refused, "invalid or expired account token");
        const std::int64_t user = tok.getColumn(0).getInt64();

        auto& spend = c.query("DELETE FROM account_tokens WHERE token_hash = ?");
        bind_blob(spend, 1, account_token);
        spend.exec();

        auto id = fresh_uuid();
        if (!id) return tl::unexpected(id.error());
        auto& ins = c.query(
            "INSERT INTO devices (device_id, user, name, ed25519, curve25519, fallback_key, "
            "fallback_sig, token_lookup, token_hash, created_at) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        ins.bind(1, uuid_text(*id));
        ins.bind(2, user);
        ins.bind(3, device.name);
        ins.bind(4, device.ed25519);
        ins.bind(5, device.curve25519);
        ins.bind(6, device.fallback_key);
        ins.bind(7, device.fallback_sig);
        bind_blob(ins, 8, std::span(device.token_hash).first(kLookupBytes));
        bind_blob(ins, 9, device.token_hash);
        ins.bind(10, now);
        ins.exec();
        return *id;
    });
}

// ---- devices ------------------------------------------------------------------------------
StoreResult<DeviceAuth> SqliteStore::authenticate(const TokenHash& device_token) {
    return read([&](Connection& c) -> StoreResult<DeviceAuth> {
        auto& st = c.query(
            "SELECT d.token_hash, d.revoked_at IS NOT NULL, d.device_id, u.user_id, u.username, "
            "d.ed25519, d.curve25519 FROM devices d JOIN users u ON u.id = d.user "
            "WHERE d.token_lookup = ?");
        bind_blob(st, 1, std::span(device_token).first(kLookupBytes));
        while (st.executeStep()) {
            const auto& stored = st.getColumn(0);
            const std::span bytes(static_cast<const std::uint8_t*>(stored.getBlob()),
                                  static_cast<std::size_t>(stored.getBytes()));
            if (!constant_time_equal(bytes, device_token)) continue;
            if (st.getColumn(1).getInt() != 0)
                return store_fail(StoreErrorKind::Gone, "device revoked");
            auto device = read_uuid(st.getColumn(2));
            auto user = read_uuid(st.getColumn(3));
            if (!device) return tl::unexpected(device.error());
            if (!user) return tl::unexpected(user.error());
            return DeviceAuth{*device, *user, st.getColumn(4).getString(),
                              st.getColumn(5).getString(), st.getColumn(6).getString(), {}};
        }
        return store_fail(StoreErrorKind::NotFound, "invalid token");
    });
}

StoreResult<std::vector<DeviceInfo>> SqliteStore::devices_of(const Uuid& user) {
    return read([&](Connection& c) -> StoreResult<std::vector<DeviceInfo>> {
        auto row = user_row(c, user);
        if (!row) return store_fail(StoreErrorKind::NotFound, "no such user");
        return device_list(c, *row, false);
    });
}

StoreResult<RevokeOutcome> SqliteStore::revoke_device(const Uuid& device, std::int64_t now) {
    auto outcome = write([&](Connection& c) -> StoreResult<RevokeOutcome> {
        auto row = device_row(c, device);
        if (!row) return store_fail(StoreErrorKind::NotFound, "no such device");
        if (row->revoked) return RevokeOutcome::AlreadyRevoked;
        auto& mark = c.query("UPDATE devices SET revoked_at = ? WHERE id = ?");
        mark.bind(1, now);
        mark.bind(2, row->id);
        mark.exec();
        // Nothing can fetch these any more.
        auto& queue = c.query("DELETE FROM queue WHERE recipient = ?");
        queue.bind(1, row->id);
        queue.exec();
        auto& keys = c.query("DELETE FROM one_time_keys WHERE device = ?");
        keys.bind(1, row->id);
        keys.exec();
        return RevokeOutcome::Revoked;
    });
    if (outcome) {
        std::lock_guard lock(acks_mutex_);
        if (auto it = acked_.find(device); it != acked_.end()) {
            marks_ -= it->second.size();
            acked_.erase(it);
        }
    }
    return outcome;
}

// ---- directory ----------------------------------------------------------------------------
StoreResult<std::vector<UserSummary>> SqliteStore::list_users() {
    return read([&](Connection& c) -> StoreResult<std::vector<UserSummary>> {
        auto& st = c.query("SELECT user_id, username FROM users ORDER BY username COLLATE BINARY");
        std::vector<UserSummary> out;
        while (st.executeStep()) {
            auto id = read_uuid(st.getColumn(0));
            if (!id) return tl::unexpected(id.error());
            out.push_back(UserSummary{*id, st.getColumn(1).getString()});
        }
        return out;
    });
}

StoreResult<UserDevices> SqliteStore::find_user(std::string_view username) {
    return read([&](Connection& c) -> StoreResult<UserDevices> {
        auto u = user_by_name(c, username);
        if (!u) return tl::unexpected(u.error());
        return UserDevices{u->user_id, std::move(u->username), device_list(c, u->row, true)};
    });
}

// ---- keys ---------------------------------------------------------------------------------
std::size_t one_time_keys_held(Connection& c, std::int64_t device_row) {
    auto& count = c.query("SELECT count(*) FROM one_time_keys WHERE device = ?");
    count.bind(1, device_row);
    count.executeStep();
    const auto held = static_cast<std::size_t>(count.getColumn(0).getInt64());
    return held;
}

StoreResult<std::size_t> SqliteStore::add_one_time_keys(const Uuid& device,
                                                        std::span<const OneTimeKey> keys,
                                                        std::size_t max_held) {
    return write([&](Connection& c) -> StoreResult<std::size_t> {
        auto row = device_row(c, device);
        if (!row) return store_fail(StoreErrorKind::NotFound, "no such device");
        if (row->revoked) return store_fail(StoreErrorKind::Gone, "device revoked");
        if (const std::size_t held = one_time_keys_held(c, row->id);
            held > max_held || keys.size() > max_held - held)
            return store_fail(StoreErrorKind::Full,
                              fmt::format("a device holds at most {} one-time keys", max_held));
        std::set<std::string_view> batch;
        for (const auto& k : keys) {
            auto& held = c.query("SELECT 1 FROM one_time_keys WHERE device = ? AND key_id = ?");
            held.bind(1, row->id);
            held.bind(2, k.key_id);
            if (!batch.insert(k.key_id).second || held.executeStep())
                return store_fail(StoreErrorKind::Conflict,
                                  fmt::format("key id {} already uploaded", k.key_id));
            auto& ins = c.query(
                "INSERT INTO one_time_keys (device, key_id, key, signature) VALUES (?, ?, ?, ?)");
            ins.bind(1, row->id);
            ins.bind(2, k.key_id);
            ins.bind(3, k.key);
            ins.bind(4, k.signature);
            ins.exec();
        }
        return one_time_keys_held(c, row->id);
    });
}

StoreResult<std::vector<ClaimedKey>> SqliteStore::claim_keys(const Uuid& user) {
    return write([&](Connection& c) -> StoreResult<std::vector<ClaimedKey>> {
        auto row = user_row(c, user);
        if (!row) return store_fail(StoreErrorKind::NotFound, "no such user");
        struct Dev {
            std::int64_t id;
            ClaimedKey claim;
            std::string fallback_key, fallback_sig;
        };
        std::vector<Dev> devs;
        {
            auto& st = c.query(
                "SELECT id, device_id, ed25519, curve25519, fallback_key, fallback_sig "
                "FROM devices WHERE user = ? AND revoked_at IS NULL ORDER BY id");
            st.bind(1, *row);
            while (st.executeStep()) {
                auto id = read_uuid(st.getColumn(1));
                if (!id) return tl::unexpected(id.error());
                Dev d{st.getColumn(0).getInt64(), {}, st.getColumn(4).getString(),
                      st.getColumn(5).getString()};
                d.claim.device_id = *id;
                d.claim.ed25519 = st.getColumn(2).getString();
                d.claim.curve25519 = st.getColumn(3).getString();
                devs.push_back(std::move(d));
            }
        }
        std::vector<ClaimedKey> out;
        for (auto& d : devs) {
            auto& oldest = c.query(
                "SELECT seq, key_id, key, signature FROM one_time_keys WHERE device = ? "
                "ORDER BY seq LIMIT 1");
            oldest.bind(1, d.id);
            if (oldest.executeStep()) {
                const std::int64_t seq = oldest.getColumn(0).getInt64();
                d.claim.key_id = oldest.getColumn(1).getString();
                d.claim.one_time_key = oldest.getColumn(2).getString();
                d.claim.signature = oldest.getColumn(3).getString();
                auto& take = c.query("DELETE FROM one_time_keys WHERE seq = ?");
                take.bind(1, seq);
                take.exec();
            } else {
                d.claim.one_time_key = std::move(d.fallback_key);
                d.claim.signature = std::move(d.fallback_sig);
                d.claim.used_fallback = true;
            }
            out.push_back(std::move(d.claim));
        }
        return out;
    });
}

// ---- queue --------------------------------------------------------------------------------
namespace {

StoreResult<std::vector<Uuid>> enqueue_in(Connection& c, const Uuid& sender,
                                          std::span<const OutgoingItem> items, std::int64_t now,
                                          std::size_t max_envelopes, std::size_t max_bytes) {
    auto from = device_row(c, sender);
    if (!from) return store_fail(StoreErrorKind::NotFound, "no such sender device");
    // Its token was checked before: a revocation committed since must still keep it out.
    if (from->revoked) return store_fail(StoreErrorKind::Refused, "device revoked");
    // Per recipient, in the order of its first item: its row and what this call adds to it.
    struct Target {
        Uuid device;
        std::int64_t row = 0;
        std::uint64_t envelopes = 0;
        std::uint64_t bytes = 0;
        bool room = true;
    };
    std::vector<Target> targets;
    std::unordered_map<Uuid, std::size_t> index;
    for (const auto& item : items) {
        auto [at, fresh] = index.try_emplace(item.recipient, targets.size());
        if (fresh) {
            auto to = device_row(c, item.recipient);
            const auto text = uuid_text(item.recipient);
            if (!to) return store_fail(StoreErrorKind::NotFound, text);
            if (to->revoked) return store_fail(StoreErrorKind::Gone, text);
            targets.push_back(Target{item.recipient, to->id});
        }
        auto& t = targets[at->second];
        ++t.envelopes;
        t.bytes += item.blob.size();
    }
    std::vector<Uuid> full;
    for (auto& t : targets) {
        std::uint64_t envelopes = 0;
        std::uint64_t bytes = 0;
        auto& totals = c.query("SELECT envelopes, bytes FROM queue_totals WHERE device = ?");
        totals.bind(1, t.row);
        if (totals.executeStep()) {
            envelopes = static_cast<std::uint64_t>(totals.getColumn(0).getInt64());
            bytes = static_cast<std::uint64_t>(totals.getColumn(1).getInt64());
        }
        t.room = envelopes + t.envelopes <= max_envelopes && bytes + t.bytes <= max_bytes;
        if (!t.room) full.push_back(t.device);
    }
    if (full.size() == targets.size() && !targets.empty())
        return store_fail(StoreErrorKind::Full, uuid_text(full.front()));
    for (const auto& item : items) {
        const auto& t = targets[index.at(item.recipient)];
        if (!t.room) continue;
        auto& ins = c.query(
            "INSERT INTO queue (message_id, recipient, sender, blob, queued_at) "
            "VALUES (?, ?, ?, ?, ?)");
        ins.bind(1, item.message_id);
        ins.bind(2, t.row);
        ins.bind(3, from->id);
        ins.bind(4, item.blob);
        ins.bind(5, now);
        ins.exec();
    }
    return full;
}

}  // namespace

StoreResult<std::vector<Uuid>> SqliteStore::enqueue(const Uuid& sender,
                                                     std::span<const OutgoingItem> items,
                                                     std::int64_t now, std::size_t max_envelopes,
                                                     std::size_t max_bytes) {
    return write([&](Connection& c) {
        return enqueue_in(c, sender, items, now, max_envelopes, max_bytes);
    });
}

void SqliteStore::enqueue_then(const Uuid& sender, std::vector<OutgoingItem> items,
                               std::int64_t now, std::size_t max_envelopes,
                               std::size_t max_bytes,
                               std::function<void(StoreResult<std::vector<Uuid>>)> done) {
    write_then(
        Sync::Full,
        [=, items = std::move(items)](Connection& c) {
            return enqueue_in(c, sender, items, now, max_envelopes, max_bytes);
        },
        std::move(done));
}

StoreResult<std::vector<QueuedItem>> SqliteStore::queued_for(const Uuid& device,
                                                             std::size_t limit,
                                                             std::size_t max_bytes,
                                                             bool* cut_by_bytes) {
    if (cut_by_bytes) *cut_by_bytes = false;
    std::uint64_t start = 0;
    std::set<std::string> hidden;
    {
        std::lock_guard lock(acks_mutex_);
        start = commits_.load();
        active_reads_.insert(start);
        if (auto it = acked_.find(device); it != acked_.end())
            for (const auto& kv : it->second) hidden.insert(kv.first);
    }
    struct EndRead {
        SqliteStore& s;
        std::uint64_t start;
        ~EndRead() {
            std::lock_guard lock(s.acks_mutex_);
            s.active_reads_.erase(s.active_reads_.find(start));
            s.forget_seen_marks();
        }
    } end_read{*this, start};
    auto rows = read([&](Connection& c) -> StoreResult<std::vector<QueuedItem>> {
        auto row = device_row(c, device);
        if (!row) return store_fail(StoreErrorKind::NotFound, "no such device");
        auto& st = c.query(
            "SELECT q.queue_id, q.message_id, s.device_id, s.curve25519, u.username, q.blob, "
            "q.queued_at FROM queue q JOIN devices s ON s.id = q.sender "
            "JOIN users u ON u.id = s.user WHERE q.recipient = ? ORDER BY q.queue_id LIMIT ?");
        st.bind(1, row->id);
        st.bind(2, static_cast<std::int64_t>(limit + hidden.size()));
        std::vector<QueuedItem> out;
        std::size_t bytes = 0;
        while (out.size() < limit && st.executeStep()) {
            std::string message_id = st.getColumn(1).getString();
            if (hidden.contains(message_id)) continue;
            const auto blob_bytes = static_cast<std::size_t>(st.getColumn(5).getBytes());
            // The first entry always goes, or one large envelope would block the queue.
            if (!out.empty() && blob_bytes > max_bytes - std::min(bytes, max_bytes)) {
                if (cut_by_bytes) *cut_by_bytes = true;
                break;
            }
            bytes += blob_bytes;
            auto sender = read_uuid(st.getColumn(2));
            if (!sender) return tl::unexpected(sender.error());
            out.push_back(QueuedItem{st.getColumn(0).getInt64(), std::move(message_id),
                                     *sender, st.getColumn(3).getString(),
                                     st.getColumn(4).getString(), st.getColumn(5).getString(),
                                     st.getColumn(6).getInt64()});
        }
        return out;
    });
    if (!rows) return rows;
    {
        std::lock_guard lock(acks_mutex_);
        if (auto it = acked_.find(device); it != acked_.end()) {
            auto& marked = it->second;
            std::erase_if(*rows, [&](const QueuedItem& q) { return marked.contains(q.message_id); });
        }
    }
    return rows;
}

void SqliteStore::drop_mark(const Uuid& device, const std::string& id,
                            std::optional<std::uint64_t> commit) {
    auto it = acked_.find(device);
    if (it == acked_.end()) return;
    auto mark = it->second.find(id);
    if (mark == it->second.end() || (commit && mark->second != *commit)) return;
    it->second.erase(mark);
    --marks_;
    if (it->second.empty()) acked_.erase(it);
}

void SqliteStore::forget_seen_marks() {
    // A read that began at n sees every commit up to n.
    const std::uint64_t seen = active_reads_.empty() ? commits_.load() : *active_reads_.begin();
    while (!committed_marks_.empty() && committed_marks_.front().commit <= seen) {
        auto& m = committed_marks_.front();
        drop_mark(m.device, m.message_id, m.commit);
        committed_marks_.pop_front();
    }
}

StoreResult<std::size_t> SqliteStore::delete_acknowledged(const Uuid& device,
                                                          std::span<const std::string> ids) {
    return write_light([&](Connection& c) -> StoreResult<std::size_t> {
        auto row = device_row(c, device);
        if (!row) return store_fail(StoreErrorKind::NotFound, "no such device");
        std::size_t removed = 0;
        for (const auto& id : ids) {
            auto& del = c.query("DELETE FROM queue WHERE recipient = ? AND message_id = ?");
            del.bind(1, row->id);
            del.bind(2, id);
            removed += static_cast<std::size_t>(del.exec());
        }
        return removed;
    });
}

// An acknowledgement's entries are marked, so that reads leave them out at once; their deletion
// follows in the writer's next batch, without an fsync of its own (see the class comment), and
// the acknowledgement is answered once that batch is committed, or has failed.
StoreResult<std::size_t> SqliteStore::acknowledge(const Uuid& device,
                                                  std::span<const std::string> message_ids) {
    // Shared with the completion, which may still be returning from it when the result is here.
    auto result = std::make_shared<std::promise<StoreResult<std::size_t>>>();
    auto later = result->get_future();
    acknowledge_then(device, std::vector<std::string>(message_ids.begin(), message_ids.end()),
                     [result](StoreResult<std::size_t> r) { result->set_value(std::move(r)); });
    return later.get();
}

void SqliteStore::acknowledge_then(const Uuid& device, std::vector<std::string> message_ids,
                                   std::function<void(StoreResult<std::size_t>)> done) {
    auto own = read([&](Connection& c) -> StoreResult<std::vector<std::string>> {
        auto row = device_row(c, device);
        if (!row) return store_fail(StoreErrorKind::NotFound, "no such device");
        std::vector<std::string> out;
        for (const auto& id : message_ids) {
            auto& st = c.query("SELECT 1 FROM queue WHERE recipient = ? AND message_id = ?");
            st.bind(1, row->id);
            st.bind(2, id);
            if (st.executeStep()) out.push_back(id);
        }
        return out;
    });
    if (!own) return done(tl::unexpected(own.error()));

    std::vector<std::string> fresh;
    bool marked_all = true;
    {
        std::lock_guard lock(acks_mutex_);
        auto& marked = acked_[device];
        marked_all = marks_ + own->size() <= kMaxMarks;
        for (auto& id : *own) {
            if (marked.contains(id)) continue;  // acknowledged already, its deletion under way
            if (marked_all) {
                marked.emplace(id, kPending);
                ++marks_;
            }
            fresh.push_back(std::move(id));
        }
        if (marked.empty()) acked_.erase(device);
    }
    if (fresh.empty()) return done(std::size_t{0});
    // Too many deletions still on their way: this one is made without marks.
    if (!marked_all) return done(delete_acknowledged(device, fresh));

    const std::size_t count = fresh.size();
    // Deletions waiting for the writer are made together by one job: a job per acknowledgement
    // doubled the writer's work per envelope (a savepoint and a device lookup each).
    bool queue_job = false;
    {
        std::lock_guard lock(deletes_mutex_);
        pending_deletes_.push_back(PendingDelete{
            device, std::move(fresh), [count, done = std::move(done)](bool committed) {
                if (committed) return done(count);
                done(store_fail(StoreErrorKind::Failed, "the acknowledgement was not committed"));
            }});
        queue_job = !delete_job_queued_;
        delete_job_queued_ = true;
    }
    if (!queue_job) return;
    struct Taken {
        bool applied = false;
        std::vector<PendingDelete> deletes;
    };
    auto taken = std::make_shared<Taken>();
    write_later(
        [this, taken](Connection& c) -> StoreResult<void> {
            {
                std::lock_guard lock(deletes_mutex_);
                taken->deletes.swap(pending_deletes_);
                delete_job_queued_ = false;
                taken->applied = true;
            }
            for (const auto& d : taken->deletes) {
                auto row = device_row(c, d.device);
                if (!row) continue;
                for (const auto& id : d.ids) {
                    auto& del = c.query("DELETE FROM queue WHERE recipient = ? AND message_id = ?");
                    del.bind(1, row->id);
                    del.bind(2, id);
                    del.exec();
                }
            }
            return {};
        },
        [this, taken](bool committed) {
            if (!taken->applied) {
                // The batch failed before this job ran: what waited for it fails with it.
                std::lock_guard lock(deletes_mutex_);
                taken->deletes.swap(pending_deletes_);
                delete_job_queued_ = false;
                committed = false;
            }
            {
                const std::uint64_t at = commits_.load();
                std::lock_guard lock(acks_mutex_);
                for (const auto& d : taken->deletes) {
                    for (const auto& id : d.ids) {
                        // A deletion that failed leaves the entries queued, so they show again.
                        if (!committed) {
                            drop_mark(d.device, id, kPending);
                            continue;
                        }
                        auto it = acked_.find(d.device);
                        if (it == acked_.end()) break;  // the device was revoked meanwhile
                        auto mark = it->second.find(id);
                        if (mark == it->second.end()) continue;
                        mark->second = at;
                        committed_marks_.push_back(CommittedMark{at, d.device, id});
                    }
                }
                forget_seen_marks();
            }
            std::vector<std::function<void()>> replies;
            replies.reserve(taken->deletes.size());
            for (auto& d : taken->deletes)
                replies.push_back([answer = std::move(d.answer), committed] { answer(committed); });
            hand_on(std::move(replies));
        });
}

// ---- attachments --------------------------------------------------------------------------
// The attachment bytes of the account of the device in row `device_row`; with `pending`, also
// those of uploads still being stored.
std::size_t account_attachment_bytes(Connection& c, std::int64_t device_row, bool pending) {
    auto& held = c.query(
        "SELECT coalesce(sum(a.size), 0) FROM attachments a JOIN devices d ON d.id = a.uploader "
        "WHERE d.user = (SELECT user FROM devices WHERE id = ?1) AND (a.pending = 0 OR ?2)");
    held.bind(1, device_row);
    held.bind(2, pending ? 1 : 0);
    held.executeStep();
    const auto stored = static_cast<std::size_t>(held.getColumn(0).getInt64());
    return stored;
}

StoreResult<std::size_t> SqliteStore::attachment_bytes(const Uuid& device) {
    return read([&](Connection& c) -> StoreResult<std::size_t> {
        auto row = device_row(c, device);
        if (!row) return store_fail(StoreErrorKind::NotFound, "no such device");
        // An upload being stored is counted by whoever announced it until it is done.
        return account_attachment_bytes(c, row->id, false);
    });
}

// Where a row of `attachments` keeps its bytes: rows of `attachment_pieces`, or for one stored
// before those, `content`, or `data` for one stored before `content` existed.
enum class BlobColumn : std::uint8_t { Data, Content };

// An attachment's blob opened for incremental reading on `c`, closed with its owner.
class BlobHandle {
public:
    static StoreResult<BlobHandle> open(Connection& c, std::int64_t row, BlobColumn column) {
        sqlite3_blob* blob = nullptr;
        const int rc = sqlite3_blob_open(c.db().getHandle(), "main", "attachments",
                                         column == BlobColumn::Content ? "content" : "data", row,
                                         0, &blob);
        BlobHandle handle(blob);  // closes what a failed open may leave
        if (rc != SQLITE_OK) return store_fail(StoreErrorKind::Failed, "cannot open the attachment");
        return handle;
    }
    BlobHandle(BlobHandle&& o) noexcept : blob_(std::exchange(o.blob_, nullptr)) {}
    BlobHandle& operator=(BlobHandle&&) = delete;
    BlobHandle(const BlobHandle&) = delete;
    BlobHandle& operator=(const BlobHandle&) = delete;
    ~BlobHandle() { sqlite3_blob_close(blob_); }

    [[nodiscard]] bool read(std::span<std::uint8_t> out, std::size_t offset) {
        return sqlite3_blob_read(blob_, out.data(), static_cast<int>(out.size()),
                                 static_cast<int>(offset)) == SQLITE_OK;
    }

private:
    explicit BlobHandle(sqlite3_blob* blob) : blob_(blob) {}
    sqlite3_blob* blob_;
};

// The piece an upload is stored in, each in a call of its own: a post committed in the same
// batch waits for one piece at most. The size of a reply's piece, so that each is one row.
constexpr std::size_t kBlobPiece = 256 * 1024;

StoreResult<void> SqliteStore::put_attachment(std::string_view id, const Uuid& uploader,
                                              std::size_t size, const PieceSource& read_piece,
                                              std::int64_t now, std::size_t account_quota) {
    // The row first, pending, with the quota checked against every upload stored or being
    // stored; then the pieces, each read outside the writer; then the row is done with the one
    // durable commit of the upload, which makes the earlier ones durable with it.
    auto row = write_light([&](Connection& c) -> StoreResult<std::int64_t> {
        auto from = device_row(c, uploader);
        if (!from) return store_fail(StoreErrorKind::NotFound, "no such device");
        const std::size_t stored = account_attachment_bytes(c, from->id, true);
        if (stored > account_quota || size > account_quota - stored)
            return store_fail(StoreErrorKind::Full, "attachment quota of the account reached");
        auto& ins = c.query(
            "INSERT INTO attachments (attachment_id, uploader, size, data, created_at, "
            "piece_size, pending) VALUES (?, ?, ?, X'', ?, ?, 1)");
        ins.bind(1, std::string(id));
        ins.bind(2, from->id);
        ins.bind(3, static_cast<std::int64_t>(size));
        ins.bind(4, now);
        ins.bind(5, static_cast<std::int64_t>(kBlobPiece));
        ins.exec();
        return c.db().getLastInsertRowid();
    });
    if (!row) return tl::unexpected(row.error());
    auto stored = [&]() -> StoreResult<void> {
        std::vector<std::uint8_t> piece(std::min(size, kBlobPiece));
        for (std::size_t offset = 0; offset < size; offset += piece.size()) {
            const auto part = std::span(piece).first(std::min(piece.size(), size - offset));
            if (!read_piece(offset, part))
                return store_fail(StoreErrorKind::Failed, "cannot read the uploaded body");
            auto put = write_as(
                Sync::Light,
                [&](Connection& c) -> StoreResult<void> {
                    auto& ins = c.query(
                        "INSERT INTO attachment_pieces (attachment, seq, data) VALUES (?, ?, ?)");
                    ins.bind(1, *row);
                    ins.bind(2, static_cast<std::int64_t>(offset / kBlobPiece));
                    bind_blob(ins, 3, part);
                    ins.exec();
                    return {};
                },
                /*piece*/ true);
            if (!put) return put;
        }
        return write([&](Connection& c) -> StoreResult<void> {
            auto& done = c.query("UPDATE attachments SET pending = 0 WHERE id = ?");
            done.bind(1, *row);
            if (done.exec() != 1) return store_fail(StoreErrorKind::Failed, "the upload is gone");
            return {};
        });
    }();
    if (!stored) {
        // Its pieces go with it. Should this fail too, the row is left pending, counted by
        // nothing but the quota of uploads being stored, until the server starts again.
        (void)write_light([&](Connection& c) -> StoreResult<void> {
            auto& del = c.query("DELETE FROM attachments WHERE id = ?");
            del.bind(1, *row);
            del.exec();
            return {};
        });
    }
    return stored;
}

StoreResult<void> SqliteStore::drop_unfinished_attachments() {
    return write_light([&](Connection& c) -> StoreResult<void> {
        c.query("DELETE FROM attachments WHERE pending != 0").exec();
        return {};
    });
}

// An attachment's bytes from `offset`, at most `length` of them, read on `c`.
StoreResult<std::string> attachment_bytes_at(Connection& c, std::string_view id,
                                             std::size_t offset, std::size_t length) {
    // typeof() reads the column's type from the row's header, not its bytes.
    auto& st = c.query(
        "SELECT id, size, typeof(content) = 'blob', coalesce(piece_size, 0) FROM attachments "
        "WHERE attachment_id = ? AND pending = 0");
    st.bind(1, std::string(id));
    if (!st.executeStep()) return store_fail(StoreErrorKind::NotFound, "no such attachment");
    const std::int64_t row = st.getColumn(0).getInt64();
    const auto size = static_cast<std::size_t>(st.getColumn(1).getInt64());
    const auto column = st.getColumn(2).getInt() != 0 ? BlobColumn::Content : BlobColumn::Data;
    const auto piece_size = static_cast<std::size_t>(st.getColumn(3).getInt64());
    if (offset >= size) return std::string();
    const std::size_t n = std::min(length, size - offset);
    std::string out;
    if (piece_size > 0) {
        auto& pieces = c.query(
            "SELECT seq, data FROM attachment_pieces WHERE attachment = ? AND seq >= ? "
            "ORDER BY seq");
        pieces.bind(1, row);
        pieces.bind(2, static_cast<std::int64_t>(offset / piece_size));
        while (out.size() < n && pieces.executeStep()) {
            const auto seq = static_cast<std::size_t>(pieces.getColumn(0).getInt64());
            const auto& data = pieces.getColumn(1);
            const auto* bytes = static_cast<const char*>(data.getBlob());
            const auto piece_length = static_cast<std::size_t>(data.getBytes());
            const std::size_t at = offset + out.size();
            if (seq * piece_size > at || at - seq * piece_size >= piece_length) break;
            const std::size_t from = at - seq * piece_size;
            out.append(bytes + from, std::min(piece_length - from, n - out.size()));
        }
        if (out.size() != n) return store_fail(StoreErrorKind::Failed, "a piece of the attachment is missing");
        return out;
    }
    auto blob = BlobHandle::open(c, row, column);
    if (!blob) return tl::unexpected(blob.error());
    out.assign(n, '\0');
    if (!blob->read(std::span(reinterpret_cast<std::uint8_t*>(out.data()), n), offset))
        return store_fail(StoreErrorKind::Failed, "cannot read the attachment");
    return out;
}

StoreResult<std::string> SqliteStore::get_attachment(std::string_view id) {
    return read([&](Connection& c) -> StoreResult<std::string> {
        return attachment_bytes_at(c, id, 0, SIZE_MAX);
    });
}

StoreResult<std::size_t> SqliteStore::attachment_size(std::string_view id) {
    return read([&](Connection& c) -> StoreResult<std::size_t> {
        auto& st = c.query("SELECT size FROM attachments WHERE attachment_id = ? AND pending = 0");
        st.bind(1, std::string(id));
        if (!st.executeStep()) return store_fail(StoreErrorKind::NotFound, "no such attachment");
        return static_cast<std::size_t>(st.getColumn(0).getInt64());
    });
}

StoreResult<std::string> SqliteStore::read_attachment(std::string_view id, std::size_t offset,
                                                      std::size_t length) {
    return read([&](Connection& c) -> StoreResult<std::string> {
        // One snapshot for the lookup and the read: the row cannot change in between. A
        // savepoint, since an in-memory database reads inside the writer's transaction.
        c.query("SAVEPOINT piece").exec();
        struct Release {
            Connection& c;
            ~Release() { c.db().tryExec("RELEASE piece"); }
        } release{c};
        return attachment_bytes_at(c, id, offset, length);
    });
}

StoreResult<std::size_t> SqliteStore::delete_expired_attachments(std::int64_t cutoff) {
    return write_light([&](Connection& c) -> StoreResult<std::size_t> {
        auto& del = c.query(
            "DELETE FROM attachments WHERE created_at < ?1 AND pending = 0 AND NOT EXISTS ("
            "SELECT 1 FROM queue q JOIN devices s ON s.id = q.sender "
            "WHERE s.user = (SELECT user FROM devices WHERE id = attachments.uploader) "
            "AND q.queued_at >= attachments.created_at)");
        del.bind(1, cutoff);
        return static_cast<std::size_t>(del.exec());
    });
}

// ---- opening ------------------------------------------------------------------------------
// Reads are short (one indexed lookup or one page of a queue); a few connections keep the HTTP
// threads from queueing behind each other.
constexpr int kReaders = 8;

tl::expected<void, std::string> migrate(SQLite::Database& db) {
    const int version = db.execAndGet("PRAGMA user_version").getInt();
    if (version > kSchemaVersion)
        return tl::unexpected(fmt::format(
            "database schema {} is newer than this server's ({})", version, kSchemaVersion));
    for (int v = version; v < kSchemaVersion; ++v) {
        SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
        db.exec(kMigrations[static_cast<std::size_t>(v)]);
        db.exec(fmt::format("PRAGMA user_version = {}", v + 1));
        tx.commit();
    }
    return {};
}

// A uniqueness key of a user name as an SQL function, for the migrations that add the keys.
using NameKey = std::optional<std::string> (*)(std::string_view);

template <NameKey key_of>
void name_key_function(sqlite3_context* ctx, int, sqlite3_value** argv) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
    if (!text) return sqlite3_result_null(ctx);
    const auto key =
        key_of(std::string_view(text, static_cast<std::size_t>(sqlite3_value_bytes(argv[0]))));
    // A name that is no UTF-8 (stored before names were checked) gets no key and keeps its row.
    if (!key) return sqlite3_result_null(ctx);
    sqlite3_result_text(ctx, key->data(), static_cast<int>(key->size()), SQLITE_TRANSIENT);
}

// Creates the database file readable by its owner alone when it does not exist yet. The mode is
// set after creation, so that neither the umask nor a default ACL of the folder widens it;
// SQLite gives its -wal and -shm files the mode of the database file.
tl::expected<void, std::string> create_private_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST) return {};
        return tl::unexpected(
            fmt::format("cannot create database {}: {}", path, std::strerror(errno)));
    }
    const bool ok = ::fchmod(fd, 0600) == 0;
    const int saved = errno;
    ::close(fd);
    if (!ok)
        return tl::unexpected(fmt::format("cannot restrict database {}: {}", path,
                                          std::strerror(saved)));
    return {};
}

}  // namespace

tl::expected<std::unique_ptr<Store>, std::string> open_sqlite_store(const std::string& path) {
    // SQLite's allocation statistics, which nothing here reads, take one process-wide mutex on
    // every allocation of every connection: the readers and the writer queued on it. The setting
    // only takes before SQLite's first use in the process; later it is refused, harmlessly.
    static std::once_flag unmetered;
    std::call_once(unmetered, [] { (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
    try {
        const bool memory = path == ":memory:";
        if (!memory)
            if (auto made = create_private_file(path); !made) return tl::unexpected(made.error());
        // Each connection is used by one thread at a time (the writer's, or whichever took a
        // reader), so SQLite's own lock around every call on it is not needed.
        auto db = std::make_unique<SQLite::Database>(
            path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_NOMUTEX,
            /*busy timeout ms*/ 5000);
        // SQLite falls back to reading when it may not write; a server that only finds out at
        // its first write would answer every request that changes something with 500.
        if (sqlite3_db_readonly(db->getHandle(), "main") == 1)
            return tl::unexpected(fmt::format(
                "database {} can only be opened read-only; the server needs to write it", path));
        using SqlFunction = void (*)(sqlite3_context*, int, sqlite3_value**);
        for (const auto& [name, function] :
             {std::pair<const char*, SqlFunction>{"nimbra_name_key", &name_key_function<&user_name_key>},
              std::pair<const char*, SqlFunction>{"nimbra_name_skeleton",
                                                  &name_key_function<&user_name_skeleton>}}) {
            if (sqlite3_create_function_v2(db->getHandle(), name, 1,
                                           SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, function,
                                           nullptr, nullptr, nullptr) != SQLITE_OK)
                return tl::unexpected(fmt::format("cannot register the SQL function {}", name));
        }
        if (!memory) {
            const std::string mode = db->execAndGet("PRAGMA journal_mode = WAL").getString();
            if (mode != "wal")
                return tl::unexpected(fmt::format("cannot use write-ahead logging ({})", mode));
            // A big attachment grows the log; let it shrink back after the checkpoint.
            db->exec("PRAGMA journal_size_limit = 67108864");
        }
        db->exec("PRAGMA synchronous = FULL");
        db->exec("PRAGMA foreign_keys = ON");
        // Every call of a batch runs in its own savepoint, whose journal of the pages it changed
        // went to a temporary file: nine in ten of the writer's writes, rewritten per batch.
        // In memory it is emptied as each call's savepoint is released.
        db->exec("PRAGMA temp_store = MEMORY");
        if (auto m = migrate(*db); !m) return tl::unexpected(m.error());
        std::vector<std::unique_ptr<Connection>> readers;
        std::unique_ptr<Connection> checkpointer;
        if (!memory) {
            // Syncs the log before it copies and the database after, as the writer's own did.
            auto k = std::make_unique<SQLite::Database>(
                path, SQLite::OPEN_READWRITE | SQLite::OPEN_NOMUTEX, 5000);
            k->exec("PRAGMA synchronous = FULL");
            k->exec("PRAGMA cache_size = -256");
            checkpointer = std::make_unique<Connection>(std::move(k));
            for (int i = 0; i < kReaders; ++i) {
                auto r = std::make_unique<SQLite::Database>(
                    path, SQLite::OPEN_READWRITE | SQLite::OPEN_NOMUTEX, 5000);
                r->exec("PRAGMA query_only = ON");
                // Readers stream attachments through their page caches; at the default 2 MiB
                // each, eight of them held 16 MiB of blob pages that the file system caches anyway.
                r->exec("PRAGMA cache_size = -256");
                readers.push_back(std::make_unique<Connection>(std::move(r)));
            }
        }
        return std::make_unique<SqliteStore>(std::make_unique<Connection>(std::move(db)),
                                             std::move(readers), std::move(checkpointer));
    } catch (const SQLite::Exception& e) {
        return tl::unexpected(fmt::format("cannot open database {}: {}", path, e.what()));
    }
}

}  // namespace nimbra::server
