// The texts the program formats stay the same once the open-file dialog's library is set up.
// Setting GTK up would switch the process to the environment's locale; under a Polish one a
// size would read "1,5 MB" and a system error text "Nie ma takiego pliku ani katalogu".
// Its own program: the locale is process-wide, and GTK is set up only once per process.
#include <gtest/gtest.h>

#include <chrono>
#include <clocale>
#include <cstdlib>
#include <string>
#include <thread>

#include "app/bubble.hpp"
#include "app/net_worker.hpp"
#include "platform/file_dialog.hpp"
#include "platform/support/temp_dir.hpp"

namespace nimbra {
namespace {

struct Texts {
    std::string size;
    std::string read_error;
};

// The bubble's size text of 1.5 MiB, and the worker's answer to a file that is not there.
Texts formatted(const std::filesystem::path& folder) {
    WorkerLink link = spawn_net_worker("http://127.0.0.1:1", 1, (folder / "state-x.json").string());
    send_command(link, cmd::SendFile{"bob", (folder / "missing.txt").string()});
    std::string error = "<no answer>";
    for (int i = 0; i < 3000; ++i) {  // at most 30 s
        auto next = link.events.try_recv();
        if (auto* event = std::get_if<WorkerEvent>(&next)) {
            if (auto* failed = std::get_if<ev::SendFailed>(event)) error = failed->text;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The worker ends with its command channel; its event channel closes after it.
    link.commands = Sender<WorkerCommand>{};
    for (int i = 0; i < 3000; ++i) {
        const auto rest = link.events.try_recv();
        if (const auto* status = std::get_if<RecvStatus>(&rest); status && *status == RecvStatus::Closed) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {size_text(1'572'864), error};
}

TEST(DialogLocale, TextsAreTheSameBeforeAndAfterTheDialogsLibraryIsSetUp) {
    if (std::setlocale(LC_ALL, "pl_PL.UTF-8") == nullptr) GTEST_SKIP() << "no Polish locale data (locales-all)";
    std::setlocale(LC_ALL, "C");
    ::setenv("LANG", "pl_PL.UTF-8", 1);
    ::setenv("LANGUAGE", "pl", 1);
    ::unsetenv("LC_ALL");
    ::unsetenv("LC_NUMERIC");
    ::unsetenv("LC_MESSAGES");
    // GTK is set up all the same without a display; the dialog then answers nothing.
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    testing::TempDir dir;

    const Texts before = formatted(dir.path());
    EXPECT_EQ(before.size, "1.5 MB");
    EXPECT_EQ(before.read_error, "nie mogę odczytać pliku: No such file or directory");
    EXPECT_EQ(open_file_dialog(), std::nullopt);
    const Texts after = formatted(dir.path());
    EXPECT_EQ(after.size, before.size);
    EXPECT_EQ(after.read_error, before.read_error);
}

}  // namespace
}  // namespace nimbra
