/*
 * Judges whether a file name's extension is one a desktop shows rather than runs, and hands a path
 * or link to the desktop opener. open_with_desktop makes the path absolute, takes it as UTF-8 text
 * and passes it to hand_to_desktop, which callers of links use directly. On Windows that text is
 * widened from UTF-8 and given to ShellExecuteW. Elsewhere the opener program is spawned with
 * stdin, stdout and stderr on /dev/null, and a detached thread waits for the child.
 */
#include "platform/opener.hpp"

#include <array>
#include <string>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#else
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// posix_spawnp is given this so the opener inherits the process's whole environment.
extern char** environ;
#endif

namespace nimbra {

namespace {

// Types a desktop shows in a viewer; everything else may be a program, a script or a launcher.
constexpr std::array<std::string_view, 9> viewable_extensions = {"png", "jpg", "jpeg", "gif", "webp",
                                                                 "bmp", "mp4", "pdf", "txt"};

// Folds only A–Z, independent of locale; other bytes, UTF-8 sequences included, stay as they are,
// so "PNG" matches "png".
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

bool opens_without_executing(std::string_view file_name) {
    // The last dot decides: "report.pdf.exe" yields "exe" and fails, "photo." yields an empty
    // extension and "a.png " yields "png " with its blank; neither of those matches.
    const auto dot = file_name.rfind('.');
    if (dot == std::string_view::npos) return false;
    const std::string ext = ascii_lower(file_name.substr(dot + 1));
    for (const auto allowed : viewable_extensions)
        if (ext == allowed) return true;
    return false;
}

void open_with_desktop(const std::filesystem::path& path) {
    std::error_code ec;
    // When absolute() fails, the path is handed over as given.
    const auto absolute = std::filesystem::absolute(path, ec);
    // u8string keeps the name as UTF-8 on Windows, where string() would go through the ANSI code
    // page.
    const std::u8string target = (ec ? path : absolute).u8string();
    (void)hand_to_desktop(std::string_view(reinterpret_cast<const char*>(target.data()), target.size()));
}

#ifdef _WIN32

// ShellExecuteW's result is ignored, so true is returned whatever happens.
bool hand_to_desktop(std::string_view target) {
    const std::filesystem::path wide(std::u8string(reinterpret_cast<const char8_t*>(target.data()), target.size()));
    (void)::ShellExecuteW(nullptr, L"open", wide.wstring().c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    return true;
}

#else

namespace {

// posix_spawn file actions and attributes, released on every path.
class SpawnActions {
  public:
    // ok_ records whether init succeeded; the destructor destroys the actions only then.
    SpawnActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    ~SpawnActions() {
        if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
    }
    [[nodiscard]] bool ok() const { return ok_; }
    posix_spawn_file_actions_t* get() { return &actions_; }

  private:
    posix_spawn_file_actions_t actions_{};
    bool ok_ = false;
};

// Retries only after EINTR; any other waitpid error ends the loop.
void reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

bool hand_to_desktop(std::string_view target_text) {
    const char* replaced = std::getenv(opener_env_variable);
    // An empty variable counts as unset.
    const std::string program = (replaced != nullptr && *replaced != '\0') ? replaced : "xdg-open";
    // A mutable, NUL-terminated copy, because argv takes char* and a string_view may not end in
    // NUL.
    std::string target(target_text);

    SpawnActions actions;
    if (!actions.ok()) return false;
    // On any failure the destructor still releases the file actions.
    if (::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0) != 0 ||
        ::posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0) != 0 ||
        ::posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0) != 0)
        return false;

    std::string argv0 = program;
    // The target is one argument of its own, so blanks or shell characters in it are never split
    // or interpreted.
    std::array<char*, 3> argv = {argv0.data(), target.data(), nullptr};
    pid_t pid = -1;
    // posix_spawnp searches PATH when the program name has no slash; no attributes are set.
    if (::posix_spawnp(&pid, program.c_str(), actions.get(), nullptr, argv.data(), environ) != 0) return false;

    // xdg-open may stay until the viewer it started exits; the caller must not wait for that,
    // yet the child has to be collected.
    try {
        // The pid is captured by value because this function returns before the thread ends.
        std::thread([pid] { reap(pid); }).detach();
    } catch (const std::exception&) {
        // No thread to spare: collect it here rather than leave a zombie.
        reap(pid);
    }
    // True means the child started, not that anything was shown.
    return true;
}

#endif

}  // namespace nimbra
