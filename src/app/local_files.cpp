/*
 * Opens, writes and names the per-user files in the data folder. Each user file is unsealed when
 * it is opened. The outcome for each path is remembered for the whole process, and
 * replace_user_file consults it, so a sealed file that did not open is never written over. The
 * file also turns user names into file names, trims Unicode white space, carries a state file over
 * from the temporary folder, and stores the last user's name.
 */
#include "app/local_files.hpp"

#include <map>
#include <mutex>
#include <system_error>
#include <vector>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/sealing.hpp"

namespace nimbra {
namespace {

std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A code point stays in a file name only when it is alphabetic or a decimal, letter or other
// number, so spaces, punctuation and symbols are dropped.
bool keeps_in_file_name(UChar32 c) {
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    const auto type = u_charType(c);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// What this process found of each user file it read or wrote: true for a kept one. The worker
// (state file) and the GUI thread (history) both ask.
class KeptFiles {
  public:
    // None when this process has not yet opened this path; otherwise whether that open found the
    // file kept.
    std::optional<bool> known(const std::filesystem::path& path) {
        std::lock_guard lock(mutex_);
        const auto it = kept_.find(path);
        if (it == kept_.end()) return std::nullopt;
        return it->second;
    }
    void record(const std::filesystem::path& path, bool kept) {
        std::lock_guard lock(mutex_);
        kept_.insert_or_assign(path, kept);
    }

  private:
    std::mutex mutex_;
    std::map<std::filesystem::path, bool> kept_;
};

// A function-local static, so the worker and the GUI thread share one table, built on first use.
KeptFiles& kept_files() {
    static KeptFiles files;
    return files;
}

// Returns unsealed bytes with sealed set, or the bytes as read with sealed unset, or an error.
// Bytes that look sealed but do not unseal are wiped before NoKey or DoesNotOpen is returned.
tl::expected<OpenedUserFile, StoredFileError> open_unrecorded(const std::filesystem::path& path) {
    auto content = read_whole_file(path);
    if (!content) {
        // Only a file that is not there at all is absent; one there that cannot be read is kept.
        std::error_code ec;
        // symlink_status does not follow links, so a dangling link counts as present, and it is
        // reported as DoesNotOpen rather than Absent.
        const bool missing = std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::not_found;
        return tl::unexpected(missing ? StoredFileError::Absent : StoredFileError::DoesNotOpen);
    }
    auto opened = unseal_for_user(*content);
    if (opened) return OpenedUserFile{std::move(*opened), true};
    if (looks_sealed(*content)) {
        wipe_vector(*content);
        return tl::unexpected(opened.error() == SealError::NoKey ? StoredFileError::NoKey
                                                                 : StoredFileError::DoesNotOpen);
    }
    return OpenedUserFile{SecretBytes(std::move(*content)), false};
}

}  // namespace

std::string kept_file_text(StoredFileError e, std::string_view what, const std::filesystem::path& path) {
    const std::string name = path_to_utf8(path.filename());
    if (e == StoredFileError::NoKey)
        return std::string(what) + " (" + name +
               ") nie otwiera się: pęk kluczy nie odpowiada; plik zostaje nietknięty";
    return std::string(what) + " (" + name + ") nie otwiera się tym kluczem; plik zostaje nietknięty";
}

tl::expected<OpenedUserFile, StoredFileError> open_user_file(const std::filesystem::path& path) {
    auto opened = open_unrecorded(path);
    // Every open records its outcome. A successful open, sealed or plain, records false, and so
    // does an error that is_kept rejects.
    kept_files().record(path, !opened && is_kept(opened.error()));
    return opened;
}

tl::expected<void, std::string> replace_user_file(const std::filesystem::path& path,
                                                  std::span<const std::uint8_t> content) {
    auto kept = kept_files().known(path);
    // A file this process has not read yet is read once first: a save may come before the load
    // (a send before the sign-in answered).
    if (!kept) {
        (void)open_user_file(path);
        kept = kept_files().known(path);
    }
    // If nothing is known even after the read, the file is treated as kept and nothing is written.
    if (kept.value_or(true))
        return tl::unexpected(path_to_utf8(path.filename()) + " nie otwiera się i zostaje nietknięty");
    return write_sealed_file(path, content);
}

// Walks code points forward from the start and backward from the end with ICU's UTF-8 macros. The
// backward walk never passes `begin`, so text made only of white space yields an empty view.
std::string_view trim_unicode_space(std::string_view text) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto n = static_cast<std::int32_t>(text.size());
    std::int32_t begin = 0;
    while (begin < n) {
        std::int32_t next = begin;
        UChar32 c = 0;
        U8_NEXT(s, next, n, c);
        if (!u_isUWhiteSpace(c)) break;
        begin = next;
    }
    std::int32_t end = n;
    while (end > begin) {
        std::int32_t prev = end;
        UChar32 c = 0;
        U8_PREV(s, begin, prev, c);
        if (!u_isUWhiteSpace(c)) break;
        end = prev;
    }
    return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

// The folder is created on every call; if creation fails, that is ignored and the path is returned
// anyway.
std::filesystem::path data_dir() {
    auto dir = data_base_folder() / "NimbraMessenger";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    return dir;
}

// For "Ana-Maria 2" the part is "AnaMaria2": letters and digits are copied as their original
// bytes, and ill-formed bytes (c < 0) are dropped. Two names that differ only in dropped
// characters therefore share one file.
std::string file_name_part(std::string_view user_name) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(user_name.data());
    const auto n = static_cast<std::int32_t>(user_name.size());
    std::string part;
    std::int32_t i = 0;
    while (i < n) {
        const std::int32_t start = i;
        UChar32 c = 0;
        U8_NEXT(s, i, n, c);
        if (c >= 0 && keeps_in_file_name(c))
            part.append(user_name.substr(static_cast<std::size_t>(start),
                                         static_cast<std::size_t>(i - start)));
    }
    return part;
}

std::filesystem::path state_file_path(std::string_view user_name) {
    const std::string part = file_name_part(user_name);
    auto path = data_dir() / path_from_utf8("state-" + part + ".json");
    std::error_code ec;
    (void)std::filesystem::status(path, ec);
    // status sets ec when the state file is missing or cannot be queried. Only then is a legacy
    // file from the temporary folder copied in, and its bytes are wiped once the copy is done.
    if (ec) {
        const auto legacy = system_temp_folder() / path_from_utf8("morvek-win-" + part + ".json");
        // The temporary folder is shared by every user here: take only a file of our own,
        // never one planted under our name (or a link to someone else's file).
        if (is_own_regular_file(legacy)) {
            if (auto content = read_whole_file(legacy)) {
                (void)replace_file(path, *content);
                wipe_vector(*content);
            }
        }
    }
    return path;
}

std::filesystem::path history_file_path(std::string_view user_name) {
    return data_dir() / path_from_utf8("history-" + file_name_part(user_name) + ".bin");
}

// None when the file is missing, is not valid UTF-8, or holds only white space.
std::optional<std::string> load_last_user() {
    auto content = read_whole_file(data_dir() / "last_user.txt");
    if (!content) return std::nullopt;
    const std::string_view text(reinterpret_cast<const char*>(content->data()), content->size());
    if (!is_valid_utf8(text)) return std::nullopt;
    const auto name = trim_unicode_space(text);
    if (name.empty()) return std::nullopt;
    return std::string(name);
}

// A failed write is ignored.
void save_last_user(std::string_view user_name) {
    (void)replace_file(data_dir() / "last_user.txt", as_bytes(user_name));
}

tl::expected<SecretBytes, StoredFileError> read_state_file_bytes(const std::filesystem::path& path) {
    return open_user_file(path).map([](OpenedUserFile&& f) { return std::move(f.bytes); });
}

tl::expected<void, std::string> write_state_file_bytes(const std::filesystem::path& path,
                                                       std::span<const std::uint8_t> json) {
    return replace_user_file(path, json);
}

tl::expected<PersistedState, StoredFileError> read_state_file(const std::filesystem::path& path) {
    auto bytes = read_state_file_bytes(path);
    if (!bytes) return tl::unexpected(bytes.error());
    auto state = parse_persisted_state(bytes->span());
    // A file that opens but does not parse counts as Absent, just like a missing one.
    if (!state) return tl::unexpected(StoredFileError::Absent);
    return std::move(*state);
}

tl::expected<void, std::string> write_state_file(const std::filesystem::path& path, const PersistedState& state) {
    // The text holds the device token: it does not outlive the sealing.
    std::string json = write_persisted_state_pretty(state, "  ");
    auto written = write_state_file_bytes(path, as_bytes(json));
    secure_wipe(json.data(), json.size());
    return written;
}

}  // namespace nimbra
