// SpoolFile: a file without a name that a request body is written to as it arrives, so that an
// upload costs the server a piece of memory instead of its whole size. Nobody else can open it,
// and it goes with its descriptor, also when the server dies half way through an upload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <tl/expected.hpp>

namespace nimbra::server {

class SpoolFile {
public:
    // An empty file in `folder`, or in the system's temporary folder when `folder` is empty:
    // unnamed from the start where the file system allows it (O_TMPFILE), else named and
    // unlinked at once. The error text when it cannot be made.
    [[nodiscard]] static tl::expected<SpoolFile, std::string> create(const std::string& folder);
    // The bytes an unprivileged process may still write on the file system of the folder that
    // `create` would use; nullopt when that cannot be told.
    [[nodiscard]] static std::optional<std::size_t> free_space(const std::string& folder);

    SpoolFile(SpoolFile&& o) noexcept;
    SpoolFile& operator=(SpoolFile&& o) noexcept;
    SpoolFile(const SpoolFile&) = delete;
    SpoolFile& operator=(const SpoolFile&) = delete;
    ~SpoolFile();

    // Appends all of `bytes`; the error text (a full disk, most likely) when they do not all fit.
    [[nodiscard]] tl::expected<void, std::string> append(std::span<const std::uint8_t> bytes);
    // Fills `piece` whole from `offset`; false when the file does not hold that much or cannot
    // be read. Safe from another thread than the one that appended, once appending is done.
    [[nodiscard]] bool read(std::size_t offset, std::span<std::uint8_t> piece) const;
    // The bytes appended so far.
    [[nodiscard]] std::size_t size() const { return size_; }

private:
    explicit SpoolFile(int fd) : fd_(fd) {}
    int fd_ = -1;
    std::size_t size_ = 0;
};

}  // namespace nimbra::server
