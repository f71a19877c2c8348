// The downloads folder: decrypted attachments are stored in "NimbraMessenger-downloads" inside
// the system temporary folder, under a plain final file name.
//
// On Linux the temporary folder is shared by every account, so the folder must be this user's
// own before anything decrypted goes into it: it is created with mode 0700, opened without
// following a symbolic link, and refused when it belongs to another user (a folder of ours that
// is wider than 0700 is narrowed). The file is created inside it relative to the opened folder,
// mode 0600, without following a link planted at its name. On Windows the temporary folder is
// already the user's own profile folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

namespace nimbra {

inline constexpr std::string_view downloads_folder_name = "NimbraMessenger-downloads";

// downloads_folder: system_temp_folder() / "NimbraMessenger-downloads" (not created here).
[[nodiscard]] std::filesystem::path downloads_folder();

// store_download: creates or replaces `file_name` (a plain final name, no separators, not "."
// or "..") in downloads_folder() with `content` and returns the file's path. nullopt when the
// folder cannot be made or is not the user's own, the name is not plain, or the write fails;
// nothing is written through a link then.
[[nodiscard]] std::optional<std::filesystem::path> store_download(std::string_view file_name,
                                                                  std::span<const std::uint8_t> content);

}  // namespace nimbra
