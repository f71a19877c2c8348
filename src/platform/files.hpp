// Whole-file reads and crash-safe replacement of the messenger's small per-user files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace nimbra {

// The whole content of `path`, or nullopt when it cannot be read (missing, a folder, no access).
[[nodiscard]] std::optional<std::vector<std::uint8_t>> read_whole_file(
    const std::filesystem::path& path);

// Creates or replaces `path` with `content`, readable and writable by the owner only. The bytes
// go to a sibling file first, are flushed, and then take the name in one rename, so a crash or a
// full disk leaves the previous file whole. False on any failure; `path` is then unchanged.
[[nodiscard]] bool replace_file(const std::filesystem::path& path,
                                std::span<const std::uint8_t> content);
inline bool replace_file(const std::filesystem::path& path, std::string_view content) {
    return replace_file(path, std::span(reinterpret_cast<const std::uint8_t*>(content.data()),
                                        content.size()));
}

// True when `path` itself (a symbolic link is not followed) is a regular file that belongs to
// the current user. Files found in a folder that other users can write to must pass this
// before they are trusted.
[[nodiscard]] bool is_own_regular_file(const std::filesystem::path& path);

}  // namespace nimbra
