// A file system layer under SQLite (a VFS over the default one, made the default while it
// lives) that can hold the writes or the syncs of the database file or of its log until told
// to go on, and counts the bytes written to the log: what a slow disk does, made to last as
// long as a test needs, so that what waits behind it can be seen.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

namespace nimbra::server::testing {

class HeldSyncs {
public:
    enum class File { Database, Log };
    enum class Step { Write, Sync };

    HeldSyncs();
    ~HeldSyncs();  // lets every held sync go on, and restores the default VFS
    HeldSyncs(const HeldSyncs&) = delete;
    HeldSyncs& operator=(const HeldSyncs&) = delete;

    // Releases at the end of a scope, before what waits for a held sync is waited for.
    struct ReleasedAtEnd {
        HeldSyncs& syncs;
        explicit ReleasedAtEnd(HeldSyncs& s) : syncs(s) {}
        ~ReleasedAtEnd() { syncs.release(); }
    };

    // Writes or syncs of `file` from now on wait until release().
    void hold(File file, Step step);
    void release();
    // Waits up to `bound` until a write or sync is being held; false when none came.
    bool wait_held(std::chrono::milliseconds bound);
    // For each sync of the log that finished, in order: the bytes written to the log before it.
    std::vector<std::size_t> log_syncs();

private:
    struct Shim;
    friend struct Shim;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool holding_ = false;
    File held_file_ = File::Database;
    Step held_step_ = Step::Sync;
    int waiting_ = 0;
    std::size_t log_bytes_ = 0;
    std::vector<std::size_t> log_syncs_;
    sqlite3_vfs* base_ = nullptr;
    sqlite3_vfs vfs_{};
};

}  // namespace nimbra::server::testing
