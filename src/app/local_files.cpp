#include "app/local_files.hpp"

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

bool keeps_in_file_name(UChar32 c) {
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    const auto type = u_charType(c);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

}  // namespace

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

std::filesystem::path data_dir() {
    auto dir = data_base_folder() / "NimbraMessenger";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    return dir;
}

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

std::optional<std::string> load_last_user() {
    auto content = read_whole_file(data_dir() / "last_user.txt");
    if (!content) return std::nullopt;
    const std::string_view text(reinterpret_cast<const char*>(content->data()), content->size());
    if (!is_valid_utf8(text)) return std::nullopt;
    const auto name = trim_unicode_space(text);
    if (name.empty()) return std::nullopt;
    return std::string(name);
}

void save_last_user(std::string_view user_name) {
    (void)replace_file(data_dir() / "last_user.txt", as_bytes(user_name), Durability::Cached);
}

std::optional<SecretBytes> read_state_file_bytes(const std::filesystem::path& path) {
    auto content = read_whole_file(path);
    if (!content) return std::nullopt;
    if (auto opened = unseal_for_user(*content)) return std::move(*opened);
    return SecretBytes(std::move(*content));
}

void write_state_file_bytes(const std::filesystem::path& path, std::span<const std::uint8_t> json) {
    (void)write_sealed_file(path, json);
}

std::optional<PersistedState> read_state_file(const std::filesystem::path& path) {
    auto bytes = read_state_file_bytes(path);
    if (!bytes) return std::nullopt;
    auto state = parse_persisted_state(bytes->span());
    if (!state) return std::nullopt;
    return std::move(*state);
}

void write_state_file(const std::filesystem::path& path, const PersistedState& state) {
    // The text holds the device token: it does not outlive the sealing.
    std::string json = write_persisted_state_pretty(state, "  ");
    write_state_file_bytes(path, as_bytes(json));
    secure_wipe(json.data(), json.size());
}

}  // namespace nimbra
