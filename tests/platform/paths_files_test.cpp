/*
 * Tests the path and file helpers: how `data_base_folder` picks a folder from a `BaseFolderEnv`
 * value and from the live environment, the config and temporary folder lookups, UTF-8 checking,
 * `replace_file`, `read_whole_file` and `is_own_regular_file`. Each test makes its own `TempDir`,
 * and each `ScopedEnv` puts its variable back when its scope ends, so no test depends on what
 * another left behind. Tests that rely on POSIX modes, ownership or variables are compiled out on
 * Windows.
 */
#include <sys/stat.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/support/bytes.hpp"
#include "platform/support/temp_dir.hpp"

namespace nimbra {
namespace {

using nimbra::testing::ScopedEnv;
using nimbra::testing::slurp;
using nimbra::testing::TempDir;

// The order is APPDATA, then XDG, then HOME plus ".local/share", then ".". A value is skipped when
// it is not valid UTF-8, is relative or is empty. For example, "relative home" has no APPDATA, no
// XDG and a HOME of "home", so every step is skipped and the result is the working folder.
TEST(DataBaseFolder, FollowsAppdataThenXdgThenHomeThenWorkingFolder) {
    struct Case {
        const char* name;
        BaseFolderEnv env;
        std::string expected;
    };
    // A lead byte followed by an ASCII byte is a cut-short sequence, so this APPDATA value fails
    // the UTF-8 check.
    const std::string bad_utf8 = "/srv/\xC3(";
    const Case cases[] = {
        {"appdata wins", {"/mnt/appdata", "/xdg", "/home/a"}, "/mnt/appdata"},
        {"appdata unset: xdg", {std::nullopt, "/xdg", "/home/a"}, "/xdg"},
        {"appdata not utf-8: xdg", {bad_utf8, "/xdg", "/home/a"}, "/xdg"},
        {"xdg relative is ignored", {std::nullopt, "rel/xdg", "/home/a"}, "/home/a/.local/share"},
        {"xdg empty is ignored", {std::nullopt, "", "/home/a"}, "/home/a/.local/share"},
        {"no xdg: home", {std::nullopt, std::nullopt, "/home/a"}, "/home/a/.local/share"},
        {"nothing found: working folder", {std::nullopt, std::nullopt, std::nullopt}, "."},
        {"relative home: working folder", {std::nullopt, std::nullopt, "home"}, "."},
        {"appdata non-ascii kept", {"/d/Łódź", std::nullopt, std::nullopt}, "/d/Łódź"},
    };
    // The case name goes into the failure message, so a failing row can be told apart from the
    // others.
    for (const auto& c : cases)
        EXPECT_EQ(data_base_folder(c.env), std::filesystem::path(c.expected)) << c.name;
}

#ifndef _WIN32  // Windows reads APPDATA alone (windows_platform_test.cpp).
// APPDATA is unset first so that XDG_DATA_HOME decides. A second guard then sets APPDATA, which
// takes over. The guards restore their variables in reverse order when the test ends.
TEST(DataBaseFolder, ReadsTheProcessEnvironment) {
    ScopedEnv appdata("APPDATA", nullptr);
    ScopedEnv xdg("XDG_DATA_HOME", "/var/xdg-data");
    EXPECT_EQ(data_base_folder(), std::filesystem::path("/var/xdg-data"));
    ScopedEnv appdata2("APPDATA", "/var/appdata");
    EXPECT_EQ(data_base_folder(), std::filesystem::path("/var/appdata"));
}

// The inner scope restores XDG_CONFIG_HOME before the relative value is set. The relative value is
// ignored in favour of HOME plus ".config".
TEST(UserConfigFolder, XdgWhenAbsoluteElseHome) {
    ScopedEnv home("HOME", "/home/u");
    {
        ScopedEnv xdg("XDG_CONFIG_HOME", "/cfg");
        EXPECT_EQ(user_config_folder(), std::filesystem::path("/cfg"));
    }
    ScopedEnv xdg("XDG_CONFIG_HOME", "relative");
    EXPECT_EQ(user_config_folder(), std::filesystem::path("/home/u/.config"));
}

TEST(SystemTempFolder, RespectsTmpdir) {
    TempDir dir;
    ScopedEnv tmpdir("TMPDIR", dir.path().c_str());
    EXPECT_EQ(system_temp_folder(), dir.path());
}
#endif

// The NUL case is built with an explicit length of 3, because a plain literal would end the string
// at the NUL.
TEST(Utf8, WellFormedOnly) {
    struct Case {
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain", true},
        {"zażółć gęślą", true},
        {"\xF0\x9F\x93\x8E", true},      // U+1F4CE
        {"\xC3", false},                 // cut short
        {"\xC0\xAF", false},             // overlong '/'
        {"\xED\xA0\x80", false},         // surrogate
        {"\xF4\x90\x80\x80", false},     // past U+10FFFF
        {std::string("a\0b", 3), true},  // NUL is a character
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
}

// Counting the folder's entries after two writes shows that the replacement leaves no temporary
// file beside the target. The mode check shows that the new file is readable by its owner alone.
TEST(ReplaceFile, CreatesPrivateFileAndReplacesWithoutLeftovers) {
    TempDir dir;
    const auto p = dir / "history-a.bin";
    ASSERT_TRUE(replace_file(p, std::string_view("first")));
    ASSERT_TRUE(replace_file(p, std::string_view("second, longer")));
    EXPECT_EQ(slurp(p), "second, longer");
#ifndef _WIN32  // Windows: the profile folder's own access rules apply
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path()))
        ++entries;
    EXPECT_EQ(entries, 1u);
}

// Both failures must leave things as they were. A missing parent folder is not created, and an
// existing folder is not replaced by a file.
TEST(ReplaceFile, FailsWithoutTouchingAnything) {
    TempDir dir;
    EXPECT_FALSE(replace_file(dir / "missing-folder" / "f", std::string_view("x")));
    // A folder in the way is not replaced by a file.
    std::filesystem::create_directory(dir / "taken");
    EXPECT_FALSE(replace_file(dir / "taken", std::string_view("x")));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "taken"));
}

// The content holds a NUL and 0xFF, so its length is given as 7 explicitly. An empty file reads as
// present but empty, while a missing path and a folder both read as absent.
TEST(ReadWholeFile, ReadsBytesAndCountsTheRestAsAbsent) {
    TempDir dir;
    const std::string content("\x00\x01\xFFtail", 7);
    ASSERT_TRUE(replace_file(dir / "f", std::string_view(content)));
    auto got = read_whole_file(dir / "f");
    ASSERT_TRUE(got);
    EXPECT_EQ(std::string(got->begin(), got->end()), content);
    ASSERT_TRUE(replace_file(dir / "empty", std::string_view("")));
    ASSERT_TRUE(read_whole_file(dir / "empty"));
    EXPECT_TRUE(read_whole_file(dir / "empty")->empty());
    EXPECT_FALSE(read_whole_file(dir / "missing"));
    EXPECT_FALSE(read_whole_file(dir.path()));
}

#ifndef _WIN32
// A symlink fails even though it points at a file the user owns, which shows that the check does
// not follow links.
TEST(IsOwnRegularFile, RefusesLinksFoldersAndOthersFiles) {
    TempDir dir;
    ASSERT_TRUE(replace_file(dir / "mine", std::string_view("x")));
    std::filesystem::create_symlink(dir / "mine", dir / "link");
    EXPECT_TRUE(is_own_regular_file(dir / "mine"));
    EXPECT_FALSE(is_own_regular_file(dir / "link"));
    EXPECT_FALSE(is_own_regular_file(dir.path()));
    EXPECT_FALSE(is_own_regular_file(dir / "missing"));
    // Only root can chown a file to another user (uid 4242 here), so this part runs only under
    // root and is skipped otherwise.
    if (::geteuid() == 0) {  // only root can give a file away
        ASSERT_TRUE(replace_file(dir / "theirs", std::string_view("x")));
        ASSERT_EQ(::chown((dir / "theirs").c_str(), 4242, 4242), 0);
        EXPECT_FALSE(is_own_regular_file(dir / "theirs"));
    }
}
#endif

}  // namespace
}  // namespace nimbra
