// Whole-file reads and crash-safe replacement of the messenger's small per-user files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace nimbra {

// The whole content of `path`, or nullopt when it cannot be read (missing, a folder, no access).
[[nodiscard]] std::optional<std::vector<std::uint8_t>> read_whole_file(
    const std::filesystem::path& path);

// Whether replace_file waits for the bytes to reach the disk before the new file takes the name.
enum class Durability : std::uint8_t {
    // Flushed first: after a crash the name holds the old or the new content, on any file system.
    Flushed,
    // Not waited for: the window saves its history after every message on the GUI thread, where
    // a flush would stall a frame; ext4 and btrfs still flush a file renamed over another.
    Cached,
};

// Creates or replaces `path` with `content`, readable and writable by the owner only. The bytes
// go to a sibling file first and then take the name in one rename, so a failed write (a full
// disk) leaves the previous file whole. False on any failure; `path` is then unchanged.
[[nodiscard]] bool replace_file(const std::filesystem::path& path,
                                std::span<const std::uint8_t> content,
                                Durability durability = Durability::Flushed);
// The same with the content given as consecutive parts (no joined copy is made).
[[nodiscard]] bool replace_file(const std::filesystem::path& path,
                                std::initializer_list<std::span<const std::uint8_t>> parts,
                                Durability durability = Durability::Flushed);
inline bool replace_file(const std::filesystem::path& path, std::string_view content,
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
