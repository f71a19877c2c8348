/*
 * Installs a SQLite VFS as the default that wraps the previous default, so a test can stop writes
 * or syncs to a database or its write-ahead log at a chosen point. It also records how many log
 * bytes had been written when each log sync began. Every open file puts a small header in front of
 * the base VFS's own file record, in the space SQLite allocates. Its I/O methods forward to the
 * base, and write and sync first check a hold kept under mutex_. The test calls hold(), waits with
 * wait_held() until some thread is blocked, then calls release(). Only one instance may exist at a
 * time.
 */
#include "held_syncs.hpp"

#include <cstring>
#include <new>

namespace nimbra::server::testing {

namespace {
// The I/O methods receive only a sqlite3_file, so write and sync reach the active instance through
// this pointer. The constructor sets it and the destructor clears it.
HeldSyncs* g_active = nullptr;  // one at a time, as there is one default VFS
}  // namespace

struct HeldSyncs::Shim {
    // A file of the base VFS, placed right after this header in the space SQLite gives.
    struct OpenFile {
        sqlite3_file base;
        HeldSyncs::File kind;
        // Only the main database and the WAL set this flag. Other files, such as temporary files,
        // are never held or counted, even though their kind is Database.
        bool counted;  // the database or its log
        sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
    };
    static OpenFile* of(sqlite3_file* f) { return reinterpret_cast<OpenFile*>(f); }

    // When the base open failed before installing its methods, there is nothing to close and
    // SQLITE_OK is returned.
    static int close(sqlite3_file* f) {
        sqlite3_file* r = of(f)->real();
        const int rc = r->pMethods ? r->pMethods->xClose(r) : SQLITE_OK;
        return rc;
    }
    static int read(sqlite3_file* f, void* out, int n, sqlite3_int64 at) {
        sqlite3_file* r = of(f)->real();
        return r->pMethods->xRead(r, out, n, at);
    }
    // Waits while `o`'s `step` is held (mutex_ held).
    static void wait_while_held(HeldSyncs& h, std::unique_lock<std::mutex>& lock, OpenFile* o,
                                Step step) {
        // Returns at once unless this file's kind and this step are the ones held. Otherwise it
        // raises waiting_ and notifies, which ends wait_held in the test thread. The wait releases
        // mutex_ until release() clears holding_.
        if (!o->counted || !h.holding_ || h.held_file_ != o->kind || h.held_step_ != step) return;
        ++h.waiting_;
        h.cv_.notify_all();
        h.cv_.wait(lock, [&] { return !h.holding_; });
        --h.waiting_;
    }
    static int write(sqlite3_file* f, const void* in, int n, sqlite3_int64 at) {
        OpenFile* o = of(f);
        HeldSyncs& h = *g_active;
        {
            std::unique_lock lock(h.mutex_);
            wait_while_held(h, lock, o, Step::Write);
            // Counting happens after the hold is passed, so a write that is held only shows up in
            // log_bytes_ once it is released.
            if (o->counted && o->kind == File::Log) h.log_bytes_ += static_cast<std::size_t>(n);
        }
        return o->real()->pMethods->xWrite(o->real(), in, n, at);
    }
    static int truncate(sqlite3_file* f, sqlite3_int64 size) {
        return of(f)->real()->pMethods->xTruncate(of(f)->real(), size);
    }
    static int sync(sqlite3_file* f, int flags) {
        OpenFile* o = of(f);
        HeldSyncs& h = *g_active;
        std::unique_lock lock(h.mutex_);
        wait_while_held(h, lock, o, Step::Sync);
        // The byte count is taken before the sync. The mutex is then dropped so other threads'
        // writes are not blocked while the base sync runs. Each WAL sync appends the count
        // whatever the sync returns.
        const std::size_t written = h.log_bytes_;
        lock.unlock();
        const int rc = o->real()->pMethods->xSync(o->real(), flags);
        if (o->counted && o->kind == File::Log) {
            std::lock_guard relock(h.mutex_);
            h.log_syncs_.push_back(written);
        }
        return rc;
    }
    static int file_size(sqlite3_file* f, sqlite3_int64* size) {
        return of(f)->real()->pMethods->xFileSize(of(f)->real(), size);
    }
    static int lock(sqlite3_file* f, int level) {
        return of(f)->real()->pMethods->xLock(of(f)->real(), level);
    }
    static int unlock(sqlite3_file* f, int level) {
        return of(f)->real()->pMethods->xUnlock(of(f)->real(), level);
    }
    static int check_reserved(sqlite3_file* f, int* out) {
        return of(f)->real()->pMethods->xCheckReservedLock(of(f)->real(), out);
    }
    static int file_control(sqlite3_file* f, int op, void* arg) {
        return of(f)->real()->pMethods->xFileControl(of(f)->real(), op, arg);
    }
    static int sector_size(sqlite3_file* f) {
        return of(f)->real()->pMethods->xSectorSize(of(f)->real());
    }
    static int device_characteristics(sqlite3_file* f) {
        return of(f)->real()->pMethods->xDeviceCharacteristics(of(f)->real());
    }
    static int shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
        return of(f)->real()->pMethods->xShmMap(of(f)->real(), region, size, extend, out);
    }
    static int shm_lock(sqlite3_file* f, int offset, int n, int flags) {
        return of(f)->real()->pMethods->xShmLock(of(f)->real(), offset, n, flags);
    }
    static void shm_barrier(sqlite3_file* f) { of(f)->real()->pMethods->xShmBarrier(of(f)->real()); }
    static int shm_unmap(sqlite3_file* f, int remove) {
        return of(f)->real()->pMethods->xShmUnmap(of(f)->real(), remove);
    }
    static int fetch(sqlite3_file* f, sqlite3_int64 at, int n, void** out) {
        return of(f)->real()->pMethods->xFetch(of(f)->real(), at, n, out);
    }
    static int unfetch(sqlite3_file* f, sqlite3_int64 at, void* p) {
        return of(f)->real()->pMethods->xUnfetch(of(f)->real(), at, p);
    }

    // Version 3 of the I/O method table. Every entry forwards to the base file, and only write and
    // sync add hold checks.
    static constexpr sqlite3_io_methods kMethods = {
        3,           &close,        &read,         &write,    &truncate,    &sync,
        &file_size,  &lock,         &unlock,       &check_reserved,         &file_control,
        &sector_size, &device_characteristics,     &shm_map,  &shm_lock,    &shm_barrier,
        &shm_unmap,  &fetch,        &unfetch};

    static int open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* f, int flags,
                    int* out_flags) {
        auto* base = static_cast<HeldSyncs*>(vfs->pAppData)->base_;
        OpenFile* o = of(f);
        // Cleared first so that, until the base open succeeds, SQLite has no methods to call on
        // this file.
        o->base.pMethods = nullptr;
        o->kind = (flags & SQLITE_OPEN_WAL) ? File::Log : File::Database;
        o->counted = (flags & (SQLITE_OPEN_WAL | SQLITE_OPEN_MAIN_DB)) != 0;
        sqlite3_file* r = o->real();
        // Zeroing the base file record leaves its pMethods null if the base xOpen fails before
        // setting it. close and the check below rely on that.
        std::memset(r, 0, static_cast<std::size_t>(base->szOsFile));
        const int rc = base->xOpen(base, name, r, flags, out_flags);
        // Closed through these methods also when the open failed half way.
        o->base.pMethods = r->pMethods ? &kMethods : nullptr;
        return rc;
    }
    // The rest goes to the base VFS as it is.
    static int remove(sqlite3_vfs* v, const char* name, int dir_sync) {
        auto* b = static_cast<HeldSyncs*>(v->pAppData)->base_;
        return b->xDelete(b, name, dir_sync);
    }
    static int access(sqlite3_vfs* v, const char* name, int flags, int* out) {
        auto* b = static_cast<HeldSyncs*>(v->pAppData)->base_;
        return b->xAccess(b, name, flags, out);
    }
    static int full_path(sqlite3_vfs* v, const char* name, int n, char* out) {
        auto* b = static_cast<HeldSyncs*>(v->pAppData)->base_;
        return b->xFullPathname(b, name, n, out);
    }
    static int randomness(sqlite3_vfs* v, int n, char* out) {
        auto* b = static_cast<HeldSyncs*>(v->pAppData)->base_;
        return b->xRandomness(b, n, out);
    }
    static int sleep(sqlite3_vfs* v, int us) {
        auto* b = static_cast<HeldSyncs*>(v->pAppData)->base_;
        return b->xSleep(b, us);
    }
    static int current_time(sqlite3_vfs* v, double* out) {
        auto* b = static_cast<HeldSyncs*>(v->pAppData)->base_;
        return b->xCurrentTime(b, out);
    }
    static int last_error(sqlite3_vfs* v, int n, char* out) {
        auto* b = static_cast<HeldSyncs*>(v->pAppData)->base_;
        return b->xGetLastError(b, n, out);
    }
    static int current_time64(sqlite3_vfs* v, sqlite3_int64* out) {
        auto* b = static_cast<HeldSyncs*>(v->pAppData)->base_;
        return b->xCurrentTimeInt64(b, out);
    }
};

// Wraps whichever VFS is the default at construction. iVersion 2 provides xCurrentTimeInt64 but
// not the version 3 system-call hooks, so those fields are never read.
HeldSyncs::HeldSyncs() : base_(sqlite3_vfs_find(nullptr)) {
    vfs_.iVersion = 2;
    vfs_.szOsFile = static_cast<int>(sizeof(Shim::OpenFile)) + base_->szOsFile;
    vfs_.mxPathname = base_->mxPathname;
    vfs_.zName = "nimbra-held-syncs";
    vfs_.pAppData = this;
    vfs_.xOpen = &Shim::open;
    vfs_.xDelete = &Shim::remove;
    vfs_.xAccess = &Shim::access;
    vfs_.xFullPathname = &Shim::full_path;
    vfs_.xRandomness = &Shim::randomness;
    vfs_.xSleep = &Shim::sleep;
    vfs_.xCurrentTime = &Shim::current_time;
    vfs_.xGetLastError = &Shim::last_error;
    vfs_.xCurrentTimeInt64 = &Shim::current_time64;
    // g_active is set before the VFS becomes the default, so the first write or sync on a file it
    // opens finds the instance.
    g_active = this;
    sqlite3_vfs_register(&vfs_, /*make default*/ 1);
}

// Releasing first lets any thread still blocked go on. Making the base the default again before
// unregistering leaves new connections with a working default.
HeldSyncs::~HeldSyncs() {
    release();
    sqlite3_vfs_register(base_, 1);
    sqlite3_vfs_unregister(&vfs_);
    g_active = nullptr;
}

// Only records what to stop at. A thread stops when it next reaches that step on a matching file.
void HeldSyncs::hold(File file, Step step) {
    std::lock_guard lock(mutex_);
    holding_ = true;
    held_file_ = file;
    held_step_ = step;
}

// Notifies after the lock is dropped. All waiters check holding_ again, and none stays blocked.
void HeldSyncs::release() {
    {
        std::lock_guard lock(mutex_);
        holding_ = false;
    }
    cv_.notify_all();
}

// Returns true as soon as at least one thread is blocked on the hold, or false if none is blocked
// within bound.
bool HeldSyncs::wait_held(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, bound, [&] { return waiting_ > 0; });
}

// Returns a copy made under the mutex, so the caller may read it while syncs keep appending.
std::vector<std::size_t> HeldSyncs::log_syncs() {
    std::lock_guard lock(mutex_);
    return log_syncs_;
}

}  // namespace nimbra::server::testing
