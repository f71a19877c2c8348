// Whole-file reads and crash-safe replacement of the messenger's small per-user files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

#include <tl/expected.hpp>

namespace nimbra {

// The whole content of `path`, or nullopt when it cannot be read (missing, a folder, no access).
[[nodiscard]] std::optional<std::vector<std::uint8_t>> read_whole_file(
    const std::filesystem::path& path);

// Whether replace_file waits for the bytes to reach the disk before it returns.
enum class Durability : std::uint8_t {
    // The file is flushed before it takes the name, and its folder after: after a crash the name
    // holds the new content once the call has returned, and the old or the new one before.
    Flushed,
    // Not waited for (throw-away files, measurements); ext4 and btrfs still flush a file renamed
    // over another, but the rename itself may be lost.
    Cached,
};

// What a file operation that failed reports: the system's error (its message() is the system's
// text).
using FileResult = tl::expected<void, std::error_code>;

// Creates or replaces `path` with `content`, readable and writable by the owner only. The bytes
// go to a sibling file first and then take the name in one rename, so a failed write (a full
// disk) leaves the previous file whole. On any failure `path` is unchanged.
[[nodiscard]] FileResult replace_file(const std::filesystem::path& path,
                                      std::span<const std::uint8_t> content,
                                      Durability durability = Durability::Flushed);
// The same with the content given as consecutive parts (no joined copy is made).
[[nodiscard]] FileResult replace_file(const std::filesystem::path& path,
                                      std::initializer_list<std::span<const std::uint8_t>> parts,
                                      Durability durability = Durability::Flushed);
inline FileResult replace_file(const std::filesystem::path& path, std::string_view content,
                               Durability durability = Durability::Flushed) {
    return replace_file(
        path, std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()),
        durability);
}

// True when `path` itself (a symbolic link is not followed) is a regular file that belongs to
// the current user. Files found in a folder that other users can write to must pass this
// before they are trusted.
[[nodiscard]] bool is_own_regular_file(const std::filesystem::path& path);

}  // namespace nimbra
