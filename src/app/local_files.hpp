// The desktop application's per-user files in the data folder: the last user's name, the state
// file (sealed account state, with a one-time copy of an older plain file) and the history file.
// A file that cannot be read counts as absent, and a failed write, copy or sealing is ignored,
// so the next write simply tries again; except that a sealed file which is there but does not
// open is kept: it is reported, and nothing of this process writes over it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "client/persisted_state.hpp"
#include "crypto/secret_bytes.hpp"

namespace nimbra {

// The data folder "NimbraMessenger" (see data_base_folder), created with any missing parents
// on every call; a failure to create is ignored and the path returned all the same.
[[nodiscard]] std::filesystem::path data_dir();

// The user name with every character removed that is neither Alphabetic nor numeric (general
// categories Nd, Nl, No); may be empty. Ill-formed UTF-8 bytes are dropped too.
[[nodiscard]] std::string file_name_part(std::string_view user_name);

// data_dir / ("state-" + part + ".json"). When no state file exists yet and the temporary
// folder holds an older plain one ("morvek-win-" + part + ".json") that belongs to this user,
// it is copied into place first (and left where it was).
[[nodiscard]] std::filesystem::path state_file_path(std::string_view user_name);

// data_dir / ("history-" + part + ".bin").
[[nodiscard]] std::filesystem::path history_file_path(std::string_view user_name);

// `text` without Unicode White_Space at either end; ill-formed UTF-8 stops the trimming.
[[nodiscard]] std::string_view trim_unicode_space(std::string_view text);

// The name in "last_user.txt", trimmed of Unicode white space; nullopt when the file is
// missing, unreadable, not UTF-8 or blank.
[[nodiscard]] std::optional<std::string> load_last_user();

// Writes the name's bytes, nothing else, to "last_user.txt" (durably; a failure is ignored).
void save_last_user(std::string_view user_name);

// Why one of the user's sealed files (state, history) gave nothing.
enum class StoredFileError : std::uint8_t {
    // Missing, or nothing of use (not sealed and not the record expected): a save replaces it.
    Absent,
    // Sealed, but no sealing key can be had now (the keyring does not answer). Kept.
    NoKey,
    // Sealed under another key or altered, or there and unreadable. Kept.
    DoesNotOpen,
};

// True for the errors of a file that is kept: for the rest of the process no write replaces it
// (write_state_file_bytes, write_history_file), so that a key that comes back opens it again.
[[nodiscard]] constexpr bool is_kept(StoredFileError e) {
    return e != StoredFileError::Absent;
}

// The status-line text (without "błąd: ") for a kept file; `what` names it ("stan konta").
[[nodiscard]] std::string kept_file_text(StoredFileError e, std::string_view what,
                                         const std::filesystem::path& path);

// A user file's content: unsealed, or as it is when it is not in the sealed form.
struct OpenedUserFile {
    SecretBytes bytes;
    bool sealed = false;
};

// Reads and unseals one of the user's sealed files, and remembers whether it is kept.
[[nodiscard]] tl::expected<OpenedUserFile, StoredFileError> open_user_file(
    const std::filesystem::path& path);

// Seals `content` and replaces the user file `path` with it, durably; nothing is written when
// sealing or writing fails or the file there is kept (see open_user_file, which is asked first
// when this process has not read the file yet). The error is the text for the status line.
[[nodiscard]] tl::expected<void, std::string> replace_user_file(const std::filesystem::path& path,
                                                                std::span<const std::uint8_t> content);

// The state file's content, unsealed; a file not in the sealed form is taken as it is (a plain
// file, such as a copied older one, is still read). Absent when the file cannot be found.
[[nodiscard]] tl::expected<SecretBytes, StoredFileError> read_state_file_bytes(
    const std::filesystem::path& path);

// Seals `json` and replaces the state file with it, as replace_user_file does.
[[nodiscard]] tl::expected<void, std::string> write_state_file_bytes(const std::filesystem::path& path,
                                                                     std::span<const std::uint8_t> json);

// The account state in the state file (read as read_state_file_bytes does); Absent also when
// the content is not a PersistedState, so the worker starts with a fresh client.
[[nodiscard]] tl::expected<PersistedState, StoredFileError> read_state_file(
    const std::filesystem::path& path);

// Writes the state in its pretty form (two blanks per level), sealed, replacing the state file
// as replace_user_file does.
[[nodiscard]] tl::expected<void, std::string> write_state_file(const std::filesystem::path& path,
                                                               const PersistedState& state);

}  // namespace nimbra
