/*
 * Tests the history file on disk: write_history_file seals the serialized history for a user, and
 * load_history opens it again through the user's file-name part. Anything that does not unseal
 * with the user's own key and parse as a whole history loads as no history. The fixture points
 * APPDATA at a fresh temporary folder for each test, so every file lands under that root.
 */
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/history.hpp"
#include "app/local_files.hpp"
#include "platform/files.hpp"
#include "platform/sealing.hpp"
#include "platform/support/bytes.hpp"
#include "platform/support/temp_dir.hpp"

namespace nimbra {
namespace {

using nimbra::testing::as_bytes;
using nimbra::testing::ScopedEnv;
using nimbra::testing::slurp;
using nimbra::testing::TempDir;

// The history has a non-ASCII peer name, an attachment object and a text that the sealed-file
// check searches the file's bytes for, so a round trip must keep all three.
StoredHistory sample() {
    StoredHistory h;
    StoredMsg m;
    m.mine = false;
    m.text = "tajny tekst";
    m.time = "12:34";
    m.attachment = nlohmann::json{{"key", "c2VjcmV0"}, {"name", "x.png"}};
    h.conversations["Łucja"] = {m};
    h.unread["Łucja"] = 1;
    return h;
}

class HistoryFile : public ::testing::Test {
  protected:
    TempDir root_;
    ScopedEnv appdata_{"APPDATA", root_.path().c_str()};
};

TEST_F(HistoryFile, WrittenSealedAndLoadedBack) {
    write_history_file("jan kowalski", sample());
    // The space is dropped from the user name in the file name, and the dotted name used for
    // loading below reduces to the same part.
    const auto path = root_.path() / "NimbraMessenger" / "history-jankowalski.bin";
    const std::string on_disk = slurp(path);
    ASSERT_FALSE(on_disk.empty());
    // The message text must not appear in the bytes, so the file cannot be plain JSON.
    EXPECT_EQ(on_disk.find("tajny"), std::string::npos);
    EXPECT_EQ(static_cast<std::uint8_t>(on_disk[0]), sealed_form_version);
    auto loaded = load_history("jan.kowalski");  // same file-name part
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, sample());
}

TEST_F(HistoryFile, WhatDoesNotUnsealOrParseIsNoHistory) {
    const std::string valid = write_stored_history(sample());
    struct Case {
        const char* name;
        std::vector<std::uint8_t> file;
    };
    const std::vector<std::uint8_t> other_key(32, 0x77);
    auto sealed_own = [](std::string_view text) { return *seal_for_user(as_bytes(text)); };
    // Each case fails for a different reason: unsealed text, a foreign 32-byte key, a sealed value
    // that is not a history, a history with one extra byte after it, and nothing at all.
    const Case cases[] = {
        {"plain JSON", {valid.begin(), valid.end()}},
        {"sealed by another key", *seal_with_key(other_key, as_bytes(valid))},
        {"sealed, not a history", sealed_own("{}")},
        {"sealed, trailing bytes", sealed_own(valid + "x")},
        {"empty file", {}},
    };
    for (const auto& c : cases) {
        // The same path is overwritten for each case, so each load sees only that case's bytes.
        ASSERT_TRUE(replace_file(history_file_path("alice"), c.file));
        EXPECT_FALSE(load_history("alice")) << c.name;
    }
    // A missing file also loads as no history.
    std::filesystem::remove(history_file_path("alice"));
    EXPECT_FALSE(load_history("alice"));
}

TEST_F(HistoryFile, APlainFileIsReplacedBySealedOneAtTheNextSave) {
    const std::string plain = write_stored_history(sample());
    // An unsealed history does not load, and the next write replaces it rather than failing on it.
    ASSERT_TRUE(replace_file(history_file_path("alice"), plain));
    ASSERT_FALSE(load_history("alice"));
    write_history_file("alice", StoredHistory{});
    auto loaded = load_history("alice");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, StoredHistory{});
}

TEST_F(HistoryFile, PunctuationOnlyNameUsesTheEmptyPart) {
    write_history_file("?!.", sample());
    // A name made only of punctuation keeps no characters, and "_" reduces to the same empty part,
    // so it opens that file.
    EXPECT_TRUE(std::filesystem::exists(root_.path() / "NimbraMessenger" / "history-.bin"));
    EXPECT_TRUE(load_history("_"));
}

}  // namespace
}  // namespace nimbra
