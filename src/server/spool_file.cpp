/*
 * Keeps an upload's body in a file that has no name in the folder, written and read by offset
 * through one descriptor. create() tries an unnamed O_TMPFILE file first and otherwise makes a
 * named temporary file, which it unlinks at once. append() writes at the end it tracks itself, and
 * read() only reads inside what was written. free_space() measures the folder's file system.
 */
#include "server/spool_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <utility>

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fmt/format.h>

namespace nimbra::server {

namespace {

// The folder itself, or the system's temporary folder for an empty one.
std::string spool_folder(const std::string& folder) {
    if (!folder.empty()) return folder;
    std::error_code ec;
    std::string dir = std::filesystem::temp_directory_path(ec).string();
    return ec || dir.empty() ? std::string("/tmp") : dir;
}

}  // namespace

std::optional<std::size_t> SpoolFile::free_space(const std::string& folder) {
    struct statvfs fs{};
    if (::statvfs(spool_folder(folder).c_str(), &fs) != 0) return std::nullopt;
    // f_bavail counts blocks free to unprivileged users, in units of f_frsize; taking at least 1
    // keeps the division below from dividing by zero.
    const auto unit = std::max<std::uint64_t>(1, fs.f_frsize);
    // A byte count that would not fit in size_t is given as SIZE_MAX instead of wrapping.
    if (fs.f_bavail > SIZE_MAX / unit) return SIZE_MAX;
    return static_cast<std::size_t>(fs.f_bavail * unit);
}

tl::expected<SpoolFile, std::string> SpoolFile::create(const std::string& folder) {
    const std::string dir = spool_folder(folder);
    // O_EXCL: the file can never be given a name afterwards.
    int fd = ::open(dir.c_str(), O_TMPFILE | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        // A file system without unnamed files: a name of its own, removed before any byte of
        // the body is written.
        std::string pattern = (std::filesystem::path(dir) / ".nimbra-upload-XXXXXX").string();
        // mkostemp fills in the six X's of pattern in place and creates the file exclusively, so
        // pattern then holds the real name to unlink.
        fd = ::mkostemp(pattern.data(), O_CLOEXEC);
        if (fd < 0)
            return tl::unexpected(fmt::format("cannot make a spool file in {}: {}", dir, std::strerror(errno)));
        if (::unlink(pattern.c_str()) != 0) {
            const int saved = errno;
            ::close(fd);
            return tl::unexpected(fmt::format("cannot unlink the spool file {}: {}", pattern, std::strerror(saved)));
        }
    }
    return SpoolFile(fd);
}

SpoolFile::SpoolFile(SpoolFile&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), size_(std::exchange(o.size_, 0)) {}

SpoolFile& SpoolFile::operator=(SpoolFile&& o) noexcept {
    // Swapping hands this object's old descriptor to o, whose destructor closes it.
    std::swap(fd_, o.fd_);
    std::swap(size_, o.size_);
    return *this;
}

SpoolFile::~SpoolFile() {
    if (fd_ >= 0) ::close(fd_);
}

tl::expected<void, std::string> SpoolFile::append(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        // pwrite at the tracked size, not at a file position, so that reads through pread never
        // move where the next append lands.
        const ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(size_));
        if (n < 0 && errno == EINTR) continue;
        // A write of zero bytes is taken as no room, so the loop cannot spin on it.
        if (n <= 0) return tl::unexpected(fmt::format("cannot write the spool file: {}", n < 0 ? std::strerror(errno) : "no room"));
        size_ += static_cast<std::size_t>(n);
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

bool SpoolFile::read(std::size_t offset, std::span<std::uint8_t> piece) const {
    // The test is written as a subtraction once offset ≤ size_ is known, so it cannot overflow:
    // with size 10, offset 8 and a piece of 3, 3 > 2 refuses it.
    if (offset > size_ || piece.size() > size_ - offset) return false;
    while (!piece.empty()) {
        const ssize_t n = ::pread(fd_, piece.data(), piece.size(), static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        // Reaching end of file before the piece is full counts as a failure.
        if (n <= 0) return false;
        offset += static_cast<std::size_t>(n);
        piece = piece.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace nimbra::server
