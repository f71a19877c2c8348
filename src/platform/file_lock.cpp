#include "platform/file_lock.hpp"

#include <cerrno>
#include <system_error>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace nimbra {

#ifndef _WIN32

// flock: the claim belongs to the open file description, so a second open in this process
// conflicts as one in another process does; closing the descriptor (or the process ending)
// drops it.
tl::expected<FileLock, LockFailure> FileLock::acquire(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return tl::unexpected(LockFailure{false, std::generic_category().message(errno)});
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        ::close(fd);
        return tl::unexpected(LockFailure{err == EWOULDBLOCK, std::generic_category().message(err)});
    }
    return FileLock(fd);
}

void FileLock::release() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = -1;
}

#else  // Windows: a handle that shares nothing; a second open fails until it is closed.

tl::expected<FileLock, LockFailure> FileLock::acquire(const std::filesystem::path& path) {
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD err = ::GetLastError();
        return tl::unexpected(LockFailure{err == ERROR_SHARING_VIOLATION,
                                          std::system_category().message(static_cast<int>(err))});
    }
    return FileLock(reinterpret_cast<std::intptr_t>(h));
}

void FileLock::release() {
    if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = -1;
}

#endif

FileLock::FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        release();
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

FileLock::~FileLock() { release(); }

}  // namespace nimbra
