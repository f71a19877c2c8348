#include "platform/downloads.hpp"

#include "platform/paths.hpp"

#ifdef _WIN32
#include <fstream>
#include <string>
#include <system_error>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix_io.hpp"
#endif

namespace nimbra {

std::filesystem::path downloads_folder() {
    return system_temp_folder() / std::string(downloads_folder_name);
}

namespace {

bool is_plain_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (const char c : name)
        if (c == '/' || c == '\\' || c == '\0') return false;
    return true;
}

}  // namespace

#ifdef _WIN32

namespace {

// What Windows cannot keep as the name of a file: characters it refuses, a trailing dot or
// blank (dropped silently, so another name would be written), and the device names, which
// would send the content to a device while the store seemed to succeed.
bool is_windows_file_name(std::string_view name) {
    for (const char c : name) {
        if (static_cast<unsigned char>(c) < 0x20) return false;
        if (std::string_view("<>:\"|?*").find(c) != std::string_view::npos) return false;
    }
    if (name.back() == '.' || name.back() == ' ') return false;
    std::string stem(name.substr(0, name.find('.')));
    while (!stem.empty() && stem.back() == ' ') stem.pop_back();
    for (auto& c : stem) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    static constexpr std::string_view devices[] = {"CON", "PRN", "AUX", "NUL"};
    for (const auto d : devices)
        if (stem == d) return false;
    const bool numbered = stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT"));
    return !(numbered && stem[3] >= '0' && stem[3] <= '9');
}

}  // namespace

std::optional<std::filesystem::path> store_download(std::string_view file_name,
                                                    std::span<const std::uint8_t> content) {
    if (!is_plain_name(file_name) || !is_windows_file_name(file_name)) return std::nullopt;
    const auto folder = downloads_folder();
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    const auto path = folder / path_from_utf8(file_name);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return std::nullopt;
    out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    out.close();
    if (!out) return std::nullopt;
    return path;
}

#else

namespace {

constexpr mode_t folder_mode = 0700;
constexpr mode_t file_mode = 0600;

// Whether the opened folder is this user's own, narrowed to 0700 when it was wider.
bool is_own_folder(int dir) {
    struct stat st {};
    if (::fstat(dir, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
    // Ours but open to others (made by an older version or by hand): nobody else may read or
    // plant files in it from now on.
    return (st.st_mode & 077) == 0 || ::fchmod(dir, folder_mode) == 0;
}

}  // namespace

std::optional<std::filesystem::path> store_download(std::string_view file_name,
                                                    std::span<const std::uint8_t> content) {
    if (!is_plain_name(file_name)) return std::nullopt;
    const auto folder = downloads_folder();
    std::error_code ec;
    std::filesystem::create_directories(folder.parent_path(), ec);
    // EEXIST is expected; whatever is there is judged after opening it, never through a link.
    (void)::mkdir(folder.c_str(), folder_mode);
    posix::Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.ok() || !is_own_folder(dir.get())) return std::nullopt;
    const std::string name(file_name);
    // O_NONBLOCK: a FIFO left at the name would otherwise hold the open until a reader came.
    // No O_TRUNC: whatever is at the name is judged before anything of it is changed.
    posix::Fd file(::openat(dir.get(), name.c_str(),
                            O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, file_mode));
    if (!file.ok()) return std::nullopt;
    struct stat st {};
    // Only a plain file of ours with no other name: a FIFO or device node left at the name, a
    // file of someone else's, or a hard link to a file elsewhere (whose content the write would
    // replace) is refused untouched.
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1)
        return std::nullopt;
    // A file replaced in place keeps its old mode: narrowed before the content goes in.
    if ((st.st_mode & 0777) != file_mode && ::fchmod(file.get(), file_mode) != 0) return std::nullopt;
    if (::ftruncate(file.get(), 0) != 0) return std::nullopt;
    if (!posix::write_all(file.get(), content) || !file.close()) return std::nullopt;
    return folder / name;
}

#endif

}  // namespace nimbra
