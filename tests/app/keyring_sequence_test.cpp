// One home folder, three starts: with the desktop keyring, without it, with it again. Each start
// is a process of its own (forked before anything here asks for a key), as the program's starts
// are; the keyring is the private one of scripts/with-keyring.sh, and the start without it has
// its session bus pointed at nothing. Skips without the private keyring.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "app/history.hpp"
#include "app/local_files.hpp"
#include "client/persisted_state.hpp"
#include "platform/files.hpp"
#include "platform/support/temp_dir.hpp"

namespace nimbra {
namespace {

namespace fs = std::filesystem;

// Runs `start` in a child process; the child's exit status: 0 when every check held.
int run_start(bool with_keyring, const std::function<bool()>& start) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (!with_keyring) ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/nimbra-bus", 1);
        const bool ok = start();
        std::fflush(nullptr);
        std::_Exit(ok ? 0 : 1);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool check(bool holds, const char* what) {
    if (!holds) std::fprintf(stderr, "check failed: %s\n", what);
    return holds;
}

PersistedState alice_state(const std::string& token) {
    PersistedState s = default_persisted_state();
    s.username = "alice";
    s.device_token = token;
    s.account_pickle = "pickled-account";
    return s;
}

StoredHistory alice_history(const std::string& text) {
    StoredHistory h;
    StoredMsg m;
    m.text = text;
    m.time = "09:00";
    h.conversations["bob"] = {m};
    h.unread["bob"] = 1;
    return h;
}

TEST(KeyringComesAndGoes, AStartWithoutTheKeyringLosesNeitherStateNorHistory) {
    if (std::getenv("NIMBRA_IN_KEYRING") == nullptr)
        GTEST_SKIP() << "no private Secret Service; run through scripts/with-keyring.sh";
    testing::TempDir home;
    testing::ScopedEnv appdata("APPDATA", nullptr);
    testing::ScopedEnv data("XDG_DATA_HOME", (home / "data").c_str());
    testing::ScopedEnv config("XDG_CONFIG_HOME", (home / "config").c_str());
    const fs::path keys = home / "config" / "NimbraMessenger" / "keys";

    ASSERT_EQ(run_start(true, [] {
                  return check(write_state_file(state_file_path("alice"), alice_state("first-device")).has_value(),
                               "state saved") &&
                         check(write_history_file("alice", alice_history("pierwsza")).has_value(), "history saved") &&
                         check(read_state_file(state_file_path("alice")).has_value(), "state written") &&
                         check(load_history("alice").has_value(), "history written");
              }),
              0);
    EXPECT_FALSE(fs::exists(keys)) << "the keyring answered: no key file";
    const auto state_before = read_whole_file(state_file_path("alice"));
    const auto history_before = read_whole_file(history_file_path("alice"));
    ASSERT_TRUE(state_before && history_before);

    // The keyring does not answer: nothing opens, and nothing is written over what does not.
    EXPECT_EQ(run_start(false, [] {
                  const auto state = read_state_file(state_file_path("alice"));
                  const auto history = load_history("alice");
                  bool ok = check(!state && state.error() == StoredFileError::NoKey, "state reads NoKey") &&
                            check(!history && history.error() == StoredFileError::NoKey, "history reads NoKey");
                  ok = check(!write_state_file(state_file_path("alice"), alice_state("second-device")), "state refused") && ok;
                  ok = check(!write_history_file("alice", alice_history("druga")), "history refused") && ok;
                  return ok;
              }),
              0);
    EXPECT_EQ(read_whole_file(state_file_path("alice")), state_before);
    EXPECT_EQ(read_whole_file(history_file_path("alice")), history_before);
    EXPECT_FALSE(fs::exists(keys / "sealing-key.key")) << "a new key was made while the keyring was away";

    EXPECT_EQ(run_start(true, [] {
                  const auto state = read_state_file(state_file_path("alice"));
                  const auto history = load_history("alice");
                  return check(state && state->device_token == "first-device", "the first state opens") &&
                         check(history && *history == alice_history("pierwsza"), "the first history opens");
              }),
              0);
}

// A headless machine whose only store is the key file keeps using it from start to start.
TEST(KeyringComesAndGoes, WhereTheKeyFileIsTheOnlyStoreItIsUsedEveryTime) {
    testing::TempDir home;
    testing::ScopedEnv appdata("APPDATA", nullptr);
    testing::ScopedEnv data("XDG_DATA_HOME", (home / "data").c_str());
    testing::ScopedEnv config("XDG_CONFIG_HOME", (home / "config").c_str());
    for (int start = 0; start < 2; ++start) {
        EXPECT_EQ(run_start(false, [start] {
                      if (start == 1 && !check(load_history("alice") == alice_history("0"), "the history opens"))
                          return false;
                      write_history_file("alice", alice_history(std::to_string(start)));
                      return check(load_history("alice") == alice_history(std::to_string(start)), "saved");
                  }),
                  0)
            << start;
    }
    EXPECT_TRUE(fs::exists(home / "config" / "NimbraMessenger" / "keys" / "sealing-key.key"));
}

}  // namespace
}  // namespace nimbra
