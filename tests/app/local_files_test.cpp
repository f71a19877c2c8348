/*
 * Tests the per-user files kept in the data folder: where that folder lies, how a user name
 * becomes part of a file name, the last-user file, and the sealed state files. The LocalFiles
 * fixture points APPDATA and TMPDIR into one temporary folder, so data_dir() and the path
 * functions resolve and create folders under it. State tests write through write_state_file or
 * write_state_file_bytes, check the raw bytes on disk with slurp, and read back through
 * read_state_file_bytes or read_state_file. Legacy tests plant morvek-win-<part>.json in the
 * TMPDIR root; state_file_path copies that file in only while no state file exists.
 */
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/local_files.hpp"
#include "platform/files.hpp"
#include "platform/sealing.hpp"
#include "app/support/unopenable_seal.hpp"
#include "platform/support/bytes.hpp"
#include "platform/support/temp_dir.hpp"

namespace nimbra {
namespace {

using nimbra::testing::as_bytes;
using nimbra::testing::ScopedEnv;
using nimbra::testing::slurp;
using nimbra::testing::TempDir;
using nimbra::testing::text_of;

// An ASSERT inside a void helper returns from the helper only, so the calling test goes on after a
// failed write but is marked failed.
void put(const std::filesystem::path& p, std::string_view content) {
    ASSERT_TRUE(replace_file(p, content)) << p;
}

// APPDATA and TMPDIR pointed into one throw-away folder.
class LocalFiles : public ::testing::Test {
  protected:
    // Declared first, so it is built before the ScopedEnv members that take its path and is
    // removed only after they have restored the environment.
    TempDir root_;
    ScopedEnv appdata_{"APPDATA", (root_.path() / "appdata").c_str()};
    ScopedEnv tmpdir_{"TMPDIR", root_.path().c_str()};
#ifdef _WIN32  // Windows finds its temporary folder through TMP
    ScopedEnv tmp_{"TMP", root_.path()};
#endif
    // The expected folder, built without data_dir(), so tests compare the function against an
    // independent value.
    std::filesystem::path data() const { return root_.path() / "appdata" / "NimbraMessenger"; }
};

TEST_F(LocalFiles, DataDirIsCreatedUnderAppdataAndAgainWhenRemoved) {
    EXPECT_EQ(data_dir(), data());
    EXPECT_TRUE(std::filesystem::is_directory(data()));
    // Removing the folder and then calling history_file_path shows that any path function
    // recreates it, not data_dir() alone.
    std::filesystem::remove_all(root_.path() / "appdata");
    (void)history_file_path("a");
    EXPECT_TRUE(std::filesystem::is_directory(data()));
}

#ifndef _WIN32  // Windows takes APPDATA alone (tests/platform/windows)
TEST_F(LocalFiles, WithoutAppdataTheDataDirIsUnderTheUsersDataFolder) {
    // With APPDATA cleared, the folder comes from XDG_DATA_HOME while that is set, then from
    // HOME/.local/share.
    ScopedEnv appdata("APPDATA", nullptr);
    {
        ScopedEnv xdg("XDG_DATA_HOME", (root_.path() / "xdg").c_str());
        EXPECT_EQ(data_dir(), root_.path() / "xdg" / "NimbraMessenger");
    }
    ScopedEnv xdg("XDG_DATA_HOME", nullptr);
    ScopedEnv home("HOME", (root_.path() / "home").c_str());
    EXPECT_EQ(data_dir(), root_.path() / "home" / ".local" / "share" / "NimbraMessenger");
    EXPECT_TRUE(std::filesystem::is_directory(root_.path() / "home/.local/share/NimbraMessenger"));
}
#endif

TEST(FileNamePart, KeepsLettersAndDigitsOfEveryScript) {
    struct Case {
        const char* name;
        std::string user;
        std::string part;
    };
    // Unicode letters and numbers of every kind (Nd, Nl, No) are kept; punctuation, symbols,
    // blanks and ill-formed bytes are dropped. "../a/b\\c:d" gives "abcd", so no path separator or
    // drive colon survives.
    const Case cases[] = {
        {"two words", "jan kowalski", "jankowalski"},
        {"dot", "jan.kowalski", "jankowalski"},
        {"underscore", "jan_kowalski", "jankowalski"},
        {"polish letters", "Łukasz ęą-ż", "Łukaszęąż"},
        {"ascii digits", "user-42", "user42"},
        {"punctuation only", "...-_!?", ""},
        {"empty", "", ""},
        {"path characters", "../a/b\\c:d", "abcd"},
        {"greek", "Ωμέγα!", "Ωμέγα"},
        {"arabic-indic digits (Nd)", "\xD9\xA1\xD9\xA2", "\xD9\xA1\xD9\xA2"},
        {"roman numeral (Nl)", "\xE2\x85\xAB", "\xE2\x85\xAB"},
        {"vulgar fraction (No)", "\xC2\xBD", "\xC2\xBD"},
        {"symbols and emoji",
         "a\xE2\x82\xAC"
         "b\xF0\x9F\x98\x80"
         "c",
         "abc"},
        {"ill-formed bytes dropped",
         "ab\xFF\xC3"
         "c",
         "abc"},
        {"blanks of other kinds",
         "a\xC2\xA0"
         "b\xE2\x80\x83"
         "c",
         "abc"},
    };
    // The case name goes with each mismatch, so a failure shows which input broke.
    for (const auto& c : cases) EXPECT_EQ(file_name_part(c.user), c.part) << c.name;
}

TEST_F(LocalFiles, FileNamesCarryThePart) {
    EXPECT_EQ(history_file_path("jan kowalski"), data() / "history-jankowalski.bin");
    EXPECT_EQ(state_file_path("jan.kowalski"), data() / "state-jankowalski.json");
    // Names that reduce to the same part share one file: "jan_kowalski" and "jankowalski" both map
    // to state-jankowalski.json.
    EXPECT_EQ(state_file_path("jan_kowalski"), state_file_path("jankowalski"));
    // A name with no kept character gives an empty part, so every such name shares state-.json and
    // history-.bin.
    EXPECT_EQ(state_file_path("?!"), data() / "state-.json");
    EXPECT_EQ(history_file_path("?!"), data() / "history-.bin");
}

TEST_F(LocalFiles, LastUserIsTrimmedOfUnicodeWhiteSpace) {
    struct Case {
        const char* name;
        std::string content;
        std::optional<std::string> want;
    };
    // Only leading and trailing Unicode white space is cut; content that is empty, blank-only or
    // not UTF-8 gives nullopt rather than an empty name.
    const Case cases[] = {
        {"bare name", "alice", "alice"},
        {"line end and blanks", "alice\r\n  \t", "alice"},
        {"leading blanks", "  \nalice", "alice"},
        {"inner blank kept", "jan kowalski\n", "jan kowalski"},
        {"no-break and em spaces",
         "\xC2\xA0"
         "bob\xE2\x80\x83",
         "bob"},
        {"blanks only", "  \n\t ", std::nullopt},
        {"empty", "", std::nullopt},
        {"not utf-8", "al\xFFice", std::nullopt},
        {"polish", "  łęk\n", "łęk"},
    };
    for (const auto& c : cases) {
        // Each case overwrites the same file, so load_last_user sees only that case's content.
        put(data_dir() / "last_user.txt", c.content);
        EXPECT_EQ(load_last_user(), c.want) << c.name;
    }
    std::filesystem::remove(data_dir() / "last_user.txt");
    // A missing file also gives nullopt.
    EXPECT_EQ(load_last_user(), std::nullopt);
}

TEST_F(LocalFiles, SaveLastUserWritesTheBareNameAndTheLastOneWins) {
    save_last_user("first");
    save_last_user("Łucja Nowak");
    // The file holds exactly the last name, with no line end after it.
    EXPECT_EQ(slurp(data() / "last_user.txt"), "Łucja Nowak");
    EXPECT_EQ(load_last_user(), "Łucja Nowak");
}

TEST_F(LocalFiles, LegacyStateIsCopiedOnceReadAsPlainAndLeftInPlace) {
    PersistedState old = default_persisted_state();
    old.username = "jan kowalski";
    const std::string legacy_json = write_persisted_state_pretty(old, "  ");
    // The legacy name carries the file-name part of "jan kowalski", so it matches
    // state-jankowalski.json.
    const auto legacy = root_.path() / "morvek-win-jankowalski.json";
    put(legacy, legacy_json);
    // Asking for the path is what copies the legacy file in, before any read.
    const auto path = state_file_path("jan kowalski");
    EXPECT_EQ(slurp(path), legacy_json);
    EXPECT_EQ(slurp(legacy), legacy_json);
    // An unsealed file is still accepted as plain JSON.
    auto read = read_state_file_bytes(path);
    ASSERT_TRUE(read);
    EXPECT_EQ(text_of(*read), legacy_json);
    auto state = read_state_file(path);
    ASSERT_TRUE(state);
    EXPECT_EQ(*state, old);

    // Once the state file exists the older file is not copied again.
    ASSERT_TRUE(write_state_file_bytes(path, std::vector<std::uint8_t>{'{', '}'}));
    // Once the state file exists, a later change to the legacy file is ignored, and the path call
    // leaves "{}" in place.
    put(legacy, "{\"changed\":1}");
    (void)state_file_path("jan kowalski");
    EXPECT_EQ(text_of(*read_state_file_bytes(path)), "{}");
}

TEST_F(LocalFiles, LegacyStateOfAnotherUserOrBehindALinkIsNotTaken) {
#ifndef _WIN32  // Wine makes no symbolic links; files of other users: a POSIX owner
    put(root_.path() / "elsewhere.json", "{\"planted\":1}");
    std::filesystem::create_symlink(root_.path() / "elsewhere.json",
                                    root_.path() / "morvek-win-linked.json");
    // A legacy name that is a symbolic link is not followed, so no state file appears.
    EXPECT_FALSE(std::filesystem::exists(state_file_path("linked")));
    // Only root can give a file another owner; uid 4242 stands for a different user, whose file is
    // not taken.
    if (::geteuid() == 0) {
        const auto theirs = root_.path() / "morvek-win-planted.json";
        put(theirs, "{\"planted\":1}");
        ASSERT_EQ(::chown(theirs.c_str(), 4242, 4242), 0);
        EXPECT_FALSE(std::filesystem::exists(state_file_path("planted")));
    }
#endif
    // With no legacy file at all, asking for the path creates nothing.
    EXPECT_FALSE(std::filesystem::exists(state_file_path("nobody")));
}

TEST_F(LocalFiles, StateFileIsSealedAndReadBack) {
    const auto path = state_file_path("alice");
    const std::string json = "{\n  \"device_token\": \"secret-token\"\n}";
    ASSERT_TRUE(write_state_file_bytes(path, as_bytes(json)));
    const std::string on_disk = slurp(path);
    // The token must not appear in the clear on disk.
    EXPECT_EQ(on_disk.find("secret-token"), std::string::npos);
#ifndef _WIN32  // Windows stores Data Protection's own blob
    // Sealing adds a fixed sealed_overhead bytes, so the file is the JSON length plus that
    // constant.
    EXPECT_EQ(on_disk.size(), json.size() + sealed_overhead);
#endif
    EXPECT_EQ(text_of(*read_state_file_bytes(path)), json);
}

// A sealed state that does not open is kept, never replaced: its key may come back (a keyring
// that does not answer this session). A plain file is still taken as it is.
TEST_F(LocalFiles, StateFileSealedUnderAnotherKeyIsKeptNotReplaced) {
    SKIP_UNLESS_ALTERED_SEALS_ARE_REFUSED();
    const auto path = state_file_path("alice");
    const std::vector<std::uint8_t> json = {'{', '}'};
    // Bytes that look sealed but fail to open under this installation's key.
    const auto sealed = testing::sealed_that_does_not_open(json);
    ASSERT_TRUE(replace_file(path, sealed));
    auto read = read_state_file_bytes(path);
    ASSERT_FALSE(read);
    // A file that does not open is reported as DoesNotOpen, kept apart from Absent for a missing
    // file.
    EXPECT_EQ(read.error(), StoredFileError::DoesNotOpen);
    // Writing over a file that does not open is refused, and its bytes stay exactly as they were.
    EXPECT_FALSE(write_state_file(path, default_persisted_state()));
    EXPECT_EQ(read_whole_file(path), sealed);
    EXPECT_EQ(read_state_file_bytes(data() / "state-missing.json").error(), StoredFileError::Absent);
    // The message carries the caller's label and only the file name, not the full path.
    EXPECT_EQ(kept_file_text(StoredFileError::DoesNotOpen, "zapisany stan konta", path),
              "zapisany stan konta (state-alice.json) nie otwiera się tym kluczem; plik zostaje nietknięty");
}

TEST_F(LocalFiles, PersistedStateRoundTripsThroughTheSealedStateFile) {
    PersistedState s = default_persisted_state();
    s.username = "Łucja";
    s.device_token = "token-that-stays-sealed";
    s.counters["0b9e3c4e-2a57-4d6b-9a43-7a1f3c1b2d10"] = 42;
    const auto path = state_file_path("Łucja");
    ASSERT_TRUE(write_state_file(path, s));
    EXPECT_EQ(slurp(path).find("token-that-stays-sealed"), std::string::npos);
    auto back = read_state_file(path);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, s);
    // The stored plaintext is the two-space pretty-printed form of the state.
    EXPECT_EQ(text_of(*read_state_file_bytes(path)), write_persisted_state_pretty(s, "  "));
}

TEST_F(LocalFiles, UnreadableStateFilesGiveNoState) {
    const auto path = state_file_path("alice");
    EXPECT_FALSE(read_state_file(path));  // missing
    const std::string json = write_persisted_state_pretty(default_persisted_state(), "  ");
    // A 32-byte key that is not this installation's, so its seal does not open here.
    const std::vector<std::uint8_t> other_key(32, 0x42);
    ASSERT_TRUE(replace_file(path, *seal_with_key(other_key, as_bytes(json))));
    EXPECT_FALSE(read_state_file(path));  // another user's: kept
    std::filesystem::remove(path);
    put(path, "not json");
    EXPECT_FALSE(read_state_file(path));
    // JSON followed by extra bytes is rejected as a whole rather than read up to the valid part.
    put(path, json + "x");
    EXPECT_FALSE(read_state_file(path));
}

}  // namespace
}  // namespace nimbra
