/*
 * Finds the per-user base folders from the environment and converts between the program's UTF-8
 * text and filesystem paths. data_base_folder(env) holds the rule alone; the argument-free form
 * gathers the variables (on Linux falling back from HOME to the password database) or, on Windows,
 * reads APPDATA in wide form and checks its surrogates. user_config_folder uses XDG_CONFIG_HOME or
 * the home folder. The UTF-8 work uses ICU's macros on Windows; on Linux a path is its bytes and
 * passes through unchanged.
 */
#include "platform/paths.hpp"

#include <cstdint>
#include <cstdlib>
#include <system_error>
#include <vector>

#include <unicode/utf16.h>
#include <unicode/utf8.h>

#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>
#endif

namespace nimbra {
namespace {

// Copies the value, so later changes to the environment cannot alter what was read.
std::optional<std::string> env_value(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

// XDG: a relative path in one of its variables is invalid and is ignored.
std::optional<std::filesystem::path> absolute_or_none(const std::optional<std::string>& v) {
    // For example "data" and "" give nullopt, while "/srv/x" is kept.
    if (!v || v->empty() || (*v)[0] != '/') return std::nullopt;
    return std::filesystem::path(*v);
}

std::optional<std::string> home_folder() {
    auto home = env_value("HOME");
    // HOME counts only when absolute; otherwise the effective user's password entry is asked.
    if (home && !home->empty() && (*home)[0] == '/') return home;
#ifndef _WIN32
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when there is no fixed limit; 16384 bytes are used then.
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    // getpwuid_r returns 0 with found == nullptr when no entry exists, so both are checked.
    if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/')
        return std::string(found->pw_dir);
#endif
    return std::nullopt;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto n = static_cast<std::int32_t>(text.size());
    // ICU's macros take 32-bit lengths; text too long for them is reported as invalid.
    if (static_cast<std::size_t>(n) != text.size()) return false;
    std::int32_t i = 0;
    while (i < n) {
        UChar32 c = 0;
        // U8_NEXT moves i past the sequence and sets c negative for an ill-formed one; empty text
        // skips the loop and is valid.
        U8_NEXT(s, i, n, c);
        if (c < 0) return false;
    }
    return true;
}

std::filesystem::path path_from_utf8(std::string_view text) {
#ifdef _WIN32
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto n = static_cast<std::int32_t>(text.size());
    std::wstring wide;
    wide.reserve(text.size());
    std::int32_t i = 0;
    while (i < n) {
        UChar32 c = 0;
        U8_NEXT(s, i, n, c);
        // Never fails: each ill-formed sequence becomes U+FFFD.
        if (c < 0) c = 0xFFFD;
        // Code points above U+FFFF become a surrogate pair: U+1F600 gives D83D then DE00.
        if (c > 0xFFFF) {
            wide.push_back(static_cast<wchar_t>(U16_LEAD(c)));
            wide.push_back(static_cast<wchar_t>(U16_TRAIL(c)));
        } else {
            wide.push_back(static_cast<wchar_t>(c));
        }
    }
    return std::filesystem::path(std::move(wide));
#else
    return std::filesystem::path(text);
#endif
}

std::string path_to_utf8(const std::filesystem::path& path) {
#ifdef _WIN32
    const std::wstring& wide = path.native();
    std::string out;
    out.reserve(wide.size());
    for (std::size_t i = 0; i < wide.size(); ++i) {
        UChar32 c = wide[i];
        // A lead unit followed by a trail unit is combined into one code point and i skips the
        // trail.
        if (U16_IS_LEAD(c) && i + 1 < wide.size() && U16_IS_TRAIL(wide[i + 1])) {
            c = U16_GET_SUPPLEMENTARY(c, wide[i + 1]);
            ++i;
        } else if (U16_IS_SURROGATE(c)) {
            // A lone surrogate of either kind becomes U+FFFD.
            c = 0xFFFD;
        }
        std::uint8_t bytes[U8_MAX_LENGTH];
        std::int32_t length = 0;
        // Four bytes hold any code point up to U+10FFFF, which is all c can be here.
        U8_APPEND_UNSAFE(bytes, length, c);
        out.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
    }
    return out;
#else
    return path.native();
#endif
}

std::filesystem::path data_base_folder(const BaseFolderEnv& env) {
    // APPDATA is consulted on Linux as well, comes first and need not be absolute: "x" gives the
    // relative path "x".
    if (env.appdata && is_valid_utf8(*env.appdata)) return std::filesystem::path(*env.appdata);
    if (auto xdg = absolute_or_none(env.xdg_data_home)) return *xdg;
    // HOME "/home/a" gives "/home/a/.local/share".
    if (auto home = absolute_or_none(env.home)) return *home / ".local" / "share";
    return std::filesystem::path(".");
}

std::filesystem::path data_base_folder() {
#ifdef _WIN32
    // The wide form keeps non-ANSI folder names; an unpaired surrogate makes it invalid.
    const wchar_t* w = _wgetenv(L"APPDATA");
    if (w == nullptr) return std::filesystem::path(".");
    std::wstring_view v(w);
    // Any low surrogate not preceded by a high one, or any high one not followed by a low one,
    // sends the folder to ".".
    for (std::size_t i = 0; i < v.size(); ++i) {
        const bool high = v[i] >= 0xD800 && v[i] <= 0xDBFF;
        const bool low = v[i] >= 0xDC00 && v[i] <= 0xDFFF;
        if (low) return std::filesystem::path(".");
        if (high) {
            if (i + 1 >= v.size() || v[i + 1] < 0xDC00 || v[i + 1] > 0xDFFF)
                return std::filesystem::path(".");
            ++i;
        }
    }
    return std::filesystem::path(v);
#else
    return data_base_folder(
        BaseFolderEnv{env_value("APPDATA"), env_value("XDG_DATA_HOME"), home_folder()});
#endif
}

std::optional<std::filesystem::path> user_config_folder() {
    if (auto xdg = absolute_or_none(env_value("XDG_CONFIG_HOME"))) return *xdg;
    // home_folder already returns only absolute paths; the check repeats it for the shared helper.
    if (auto home = absolute_or_none(home_folder())) return *home / ".config";
    return std::nullopt;
}

std::filesystem::path system_temp_folder() {
    std::error_code ec;
    auto p = std::filesystem::temp_directory_path(ec);
    // Both an error and an empty result give "/tmp".
    if (ec || p.empty()) return std::filesystem::path("/tmp");
    return p;
}

}  // namespace nimbra
