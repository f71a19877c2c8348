#include "platform/open_url.hpp"

#include <array>
#include <cstdlib>
#include <string>

#include "platform/opener.hpp"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#else
#include <cerrno>
#include <exception>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;
#endif

namespace nimbra {

namespace {

bool starts_with_ascii_nocase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

}  // namespace

bool is_openable_url(std::string_view url) {
    for (const char c : url) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7F) return false;
    }
    for (const std::string_view scheme : {std::string_view("http://"), std::string_view("https://"),
                                          std::string_view("mailto:")}) {
        if (starts_with_ascii_nocase(url, scheme) && url.size() > scheme.size()) return true;
    }
    return false;
}

#ifdef _WIN32

bool open_url(std::string_view url) {
    if (!is_openable_url(url)) return false;
    const std::string text(url);
    (void)::ShellExecuteA(nullptr, "open", text.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    return true;
}

#else

namespace {

class SpawnFileActions {
  public:
    SpawnFileActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
    SpawnFileActions(const SpawnFileActions&) = delete;
    SpawnFileActions& operator=(const SpawnFileActions&) = delete;
    ~SpawnFileActions() {
        if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
    }
    [[nodiscard]] bool ok() const { return ok_; }
    posix_spawn_file_actions_t* get() { return &actions_; }

  private:
    posix_spawn_file_actions_t actions_{};
    bool ok_ = false;
};

void reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

bool open_url(std::string_view url) {
    if (!is_openable_url(url)) return false;
    const char* replaced = std::getenv(opener_env_variable);
    std::string program = (replaced != nullptr && *replaced != '\0') ? replaced : "xdg-open";
    std::string target(url);

    SpawnFileActions actions;
    if (!actions.ok() ||
        ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0) != 0 ||
        ::posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0) != 0 ||
        ::posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0) != 0)
        return false;
    std::array<char*, 3> argv = {program.data(), target.data(), nullptr};
    pid_t pid = -1;
    if (::posix_spawnp(&pid, program.c_str(), actions.get(), nullptr, argv.data(), environ) != 0) return false;
    // The browser launcher may outlive this call by far; collect it without waiting here.
    try {
        std::thread([pid] { reap(pid); }).detach();
    } catch (const std::exception&) {
        reap(pid);
    }
    return true;
}

#endif

}  // namespace nimbra
