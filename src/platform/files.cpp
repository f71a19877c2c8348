/*
 * Reads whole files and replaces files by writing a sibling temporary file and renaming it over
 * the target. There is a POSIX branch built on descriptors and a Windows branch built on streams
 * and Win32 calls. The span overload forwards to the parts overload, which does all the work.
 * Durability decides whether the bytes and the rename are forced to disk before the call returns.
 */
#include "platform/files.hpp"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix_io.hpp"
#endif

namespace nimbra {

// Wraps the single span in a one-element list, so both overloads share one write path.
FileResult replace_file(const std::filesystem::path& path, std::span<const std::uint8_t> content,
                        Durability durability) {
    return replace_file(path, {content}, durability);
}

#ifndef _WIN32
using posix::Fd;
using posix::write_all;

std::optional<std::vector<std::uint8_t>> read_whole_file(const std::filesystem::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.ok()) return std::nullopt;
    struct stat st {};
    // Anything fstat does not report as a regular file, such as a folder or a device, gives
    // nullopt instead of content.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    // Read straight into the result (no intermediate buffer holds the content): one byte more
    // than the size found, so the end shows without growing unless the file grew meanwhile.
    std::vector<std::uint8_t> out(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t len = 0;
    for (;;) {
        // Doubling happens only when the file grew after fstat. For example, a 10-byte file gets
        // an 11-byte buffer: the first read returns 10, the next returns 0, and the result is
        // trimmed to 10.
        if (len == out.size()) out.resize(out.size() * 2);
        const ssize_t n = ::read(fd.get(), out.data() + len, out.size() - len);
        // A read cut short by a signal is retried; any other error discards what was read so far.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        len += static_cast<std::size_t>(n);
    }
    out.resize(len);
    return out;
}

namespace {

// Reads errno at the moment of the call, so it must run before any other system call that could
// overwrite it.
tl::unexpected<std::error_code> system_error_now() {
    return tl::unexpected(std::error_code(errno, std::generic_category()));
}

}  // namespace

FileResult replace_file(const std::filesystem::path& path,
                        std::initializer_list<std::span<const std::uint8_t>> parts,
                        Durability durability) {
    // A path ending in a separator names no file to create a sibling of, so it is refused as a
    // directory.
    if (path.filename().empty()) return tl::unexpected(std::make_error_code(std::errc::is_a_directory));
    // mkostemp fills in the six trailing X's in place, so the temporary lies in the target's own
    // folder and the later rename stays within one file system.
    std::string tmp = path.string() + ".XXXXXX";
    Fd fd(::mkostemp(tmp.data(), O_CLOEXEC));  // mkostemp creates the file with mode 0600
    if (!fd.ok()) return system_error_now();
    bool written = true;
    // The && chain skips every later step once one fails, so errno still holds the error of the
    // step that failed.
    for (auto part : parts) written = written && write_all(fd.get(), part);
    if (durability == Durability::Flushed) written = written && ::fsync(fd.get()) == 0;
    written = written && fd.close();
    // The error is read before unlink so that unlink cannot change it. The temporary is removed
    // either way, and the target is untouched because the rename never ran or did not succeed.
    if (!written || ::rename(tmp.c_str(), path.c_str()) != 0) {
        auto failure = system_error_now();
        ::unlink(tmp.c_str());
        return failure;
    }
    if (durability == Durability::Flushed) {
        // The rename lives in the folder: until the folder reaches the disk, a crash may bring
        // back the name's old content.
        auto folder = path.parent_path();
        // A bare file name has an empty parent; the folder whose entry changed is then the current
        // one.
        if (folder.empty()) folder = ".";
        Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        // By this point the name already holds the new content; a failure here only means the
        // rename is not confirmed on disk.
        if (!dir.ok() || ::fsync(dir.get()) != 0) return system_error_now();
    }
    return {};
}

// lstat examines the link itself, so a symbolic link is rejected even when it points to one of the
// user's own files.
bool is_own_regular_file(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

#else  // Windows: the user's profile folders are private to the user already.

std::optional<std::vector<std::uint8_t>> read_whole_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<std::uint8_t> out((std::istreambuf_iterator<char>(in)), {});
    // bad() separates a read error from the normal end of the file.
    if (in.bad()) return std::nullopt;
    return out;
}

FileResult replace_file(const std::filesystem::path& path,
                        std::initializer_list<std::span<const std::uint8_t>> parts, Durability durability) {
    auto tmp = path;
    tmp += L".tmp";
    {
        // The stream is scoped to this block so its handle is closed before the file is reopened
        // for flushing and before the move.
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        for (auto part : parts)
            out.write(reinterpret_cast<const char*>(part.data()),
                      static_cast<std::streamsize>(part.size()));
        out.flush();
        // Stream errors are sticky, so this one check after flush covers every write.
        if (!out) return tl::unexpected(std::make_error_code(std::errc::io_error));
    }
    if (durability == Durability::Flushed) {
        // The stream flush reaches only the system's cache.
        HANDLE h = ::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        // A separate handle is opened because ofstream exposes none; it is closed whether or not
        // the flush worked.
        const bool flushed = h != INVALID_HANDLE_VALUE && ::FlushFileBuffers(h);
        if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
        if (!flushed) {
            std::error_code ec;
            std::filesystem::remove(tmp, ec);
            return tl::unexpected(std::make_error_code(std::errc::io_error));
        }
    }
    // MoveFileEx with write-through returns once the rename is on the disk.
    const DWORD flags = MOVEFILE_REPLACE_EXISTING | (durability == Durability::Flushed ? MOVEFILE_WRITE_THROUGH : 0);
    if (::MoveFileExW(tmp.c_str(), path.c_str(), flags)) return {};
    // GetLastError is read straight after the failed move, before the remove below can change it.
    const auto failure = std::error_code(static_cast<int>(::GetLastError()), std::system_category());
    std::error_code ec;
    std::filesystem::remove(tmp, ec);
    return tl::unexpected(failure);
}

bool is_own_regular_file(const std::filesystem::path& path) {
    std::error_code ec;
    // symlink_status does not follow a link, so a link yields false. An error left in ec also
    // yields false.
    return std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec));
}

#endif

}  // namespace nimbra
