// FileLock: this program's claim on a file, so that a second program (or a second claim in this
// one) is refused while the first holds it. The system drops the claim when the program ends,
// by a crash too, so no stale lock outlives it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include <tl/expected.hpp>

namespace nimbra {

struct LockFailure {
    bool held = false;  // another holder has it; otherwise the lock file could not be had
    std::string text;   // the system's text when not held
};

class FileLock {
  public:
    // Creates `path` when missing (empty, mode 0600) and claims it; fails with `held` while
    // another FileLock of any process holds it. Never waits.
    [[nodiscard]] static tl::expected<FileLock, LockFailure> acquire(const std::filesystem::path& path);

    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

  private:
    explicit FileLock(std::intptr_t handle) : handle_(handle) {}
    void release();

    std::intptr_t handle_;  // a file descriptor, or a Windows HANDLE; -1 when none
};

}  // namespace nimbra
