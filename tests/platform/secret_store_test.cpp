/*
 * Tests the key-file store and how `UserSecrets` chooses between a preferred and a fallback store.
 * For the key-file store it covers modes, never overwriting a key, refusing untrusted entries and
 * refusing a linked folder. For `UserSecrets` it covers the rule that no fresh key is made while
 * sealed files exist, one lookup per name, and keeping the same key across runs. `FakeStore`
 * scripts a store's answers and records what it holds and how often it was loaded. The tests keep
 * raw pointers to the fake stores before ownership moves into `UserSecrets`, so they can check
 * afterwards what each store was left holding.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "platform/sealing.hpp"
#include "platform/secret_store.hpp"
#include "platform/support/bytes.hpp"
#include "platform/support/temp_dir.hpp"
#include "platform/user_secrets.hpp"

namespace nimbra {
namespace {

using nimbra::testing::bytes_of;
using nimbra::testing::TempDir;

// Uses lstat so that a link reports its own mode, not its target's. A failed lstat gives 0, which
// matches none of the modes the tests expect.
mode_t mode_of(const std::filesystem::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

// --- the key-file store ---

TEST(KeyFileStore, KeepsKeysInPrivateFilesInAPrivateFolder) {
    // Loading before the folder exists gives Absent. The first save creates the folder with mode
    // 0700 and a file of raw key bytes with mode 0600.
    TempDir dir;
    const auto folder = dir / "cfg" / "NimbraMessenger" / "keys";
    auto store = make_key_file_store(folder);
    EXPECT_EQ(store->load("sealing-key").status, StoreStatus::Absent);  // no folder yet

    const std::vector<std::uint8_t> key(32, 0xA5);
    ASSERT_TRUE(store->save("sealing-key", key));
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(folder / "sealing-key.key"), 0600u);
    EXPECT_EQ(*read_whole_file(folder / "sealing-key.key"), key);

    // A new store over the same folder finds the key, so nothing depends on the first store's
    // memory.
    StoreRead r = make_key_file_store(folder)->load("sealing-key");
    ASSERT_EQ(r.status, StoreStatus::Found);
    EXPECT_EQ(bytes_of(r.secret), key);
    EXPECT_EQ(store->load("pickle-key").status, StoreStatus::Absent);
}

// A second save under a kept name returns false and keeps the first key. Erasing a name that is
// already absent still returns true.
TEST(KeyFileStore, NeverReplacesAKeptKey) {
    TempDir dir;
    auto store = make_key_file_store(dir / "keys");
    ASSERT_TRUE(store->save("k", std::vector<std::uint8_t>(32, 1)));
    EXPECT_FALSE(store->save("k", std::vector<std::uint8_t>(32, 2)));
    EXPECT_EQ(bytes_of(store->load("k").secret), std::vector<std::uint8_t>(32, 1));
    EXPECT_TRUE(store->erase("k"));
    EXPECT_EQ(store->load("k").status, StoreStatus::Absent);
    EXPECT_TRUE(store->erase("k"));
}

// An existing 0755 folder is narrowed to 0700 on save. A key file widened to 0644 is narrowed back
// to 0600 on load and is still reported as Found.
TEST(KeyFileStore, NarrowsAWideFolderAndAWideFile) {
    TempDir dir;
    const auto folder = dir / "keys";
    std::filesystem::create_directory(folder);
    ::chmod(folder.c_str(), 0755);
    auto store = make_key_file_store(folder);
    ASSERT_TRUE(store->save("k", std::vector<std::uint8_t>(32, 3)));
    EXPECT_EQ(mode_of(folder), 0700u);
    ::chmod((folder / "k.key").c_str(), 0644);
    EXPECT_EQ(store->load("k").status, StoreStatus::Found);
    EXPECT_EQ(mode_of(folder / "k.key"), 0600u);
}

// A link, a folder, an empty file and a 5000-byte file are all reported as Unusable rather than
// Absent. This matters because the UserSecrets table below makes no fresh key when a store answers
// Unusable.
TEST(KeyFileStore, WhatCannotBeTrustedIsUnusableNotAbsent) {
    TempDir dir;
    const auto folder = dir / "keys";
    auto store = make_key_file_store(folder);
    ASSERT_TRUE(store->save("real", std::vector<std::uint8_t>(32, 4)));
    std::filesystem::create_symlink(folder / "real.key", folder / "link.key");
    std::filesystem::create_directory(folder / "dir.key");
    ASSERT_TRUE(replace_file(folder / "empty.key", std::string_view("")));
    ASSERT_TRUE(replace_file(folder / "huge.key", std::string(5000, 'x')));
    for (const char* name : {"link", "dir", "empty", "huge"})
        EXPECT_EQ(store->load(name).status, StoreStatus::Unusable) << name;
    if (::geteuid() == 0) {
        ASSERT_TRUE(replace_file(folder / "theirs.key", std::string(32, 'x')));
        ASSERT_EQ(::chown((folder / "theirs.key").c_str(), 4242, 4242), 0);
        EXPECT_EQ(store->load("theirs").status, StoreStatus::Unusable);
    }
}

// Saving through a folder that is a symlink fails, and the target folder stays empty, so nothing
// was written through the link.
TEST(KeyFileStore, RefusesAFolderThatIsALink) {
    TempDir dir;
    std::filesystem::create_directory(dir / "elsewhere");
    std::filesystem::create_directory_symlink(dir / "elsewhere", dir / "keys");
    EXPECT_FALSE(make_key_file_store(dir / "keys")->save("k", std::vector<std::uint8_t>(32, 5)));
    EXPECT_TRUE(std::filesystem::is_empty(dir / "elsewhere"));
}

// --- choosing between the stores ---

// A store whose answer is scripted: it answers `status` for names it keeps nothing under.
class FakeStore final : public SecretStore {
  public:
    // Setting `takes_saves` to false models a store that answers loads but refuses to keep
    // anything.
    explicit FakeStore(StoreStatus status, bool takes_saves = true)
        : status_(status), takes_saves_(takes_saves) {}

    // Each call is counted. An Unavailable store answers without looking at `kept`. Otherwise a
    // kept name gives Found with a copy of its bytes, and any other name gets the scripted status.
    StoreRead load(std::string_view name) override {
        ++loads;
        StoreRead r;
        r.status = status_;
        if (status_ == StoreStatus::Unavailable) return r;
        if (auto it = kept.find(std::string(name)); it != kept.end()) {
            r.status = StoreStatus::Found;
            r.secret = SecretBytes(std::span<const std::uint8_t>(it->second));
        }
        return r;
    }
    // A save replaces any bytes already kept under the name, unlike the key-file store.
    bool save(std::string_view name, std::span<const std::uint8_t> secret) override {
        if (status_ == StoreStatus::Unavailable || !takes_saves_) return false;
        kept[std::string(name)].assign(secret.begin(), secret.end());
        return true;
    }
    bool erase(std::string_view name) override { return kept.erase(std::string(name)), true; }

    // `kept` and `loads` are public so that tests can seed a store and inspect it afterwards.
    std::map<std::string, std::vector<std::uint8_t>> kept;
    int loads = 0;

  private:
    StoreStatus status_;
    bool takes_saves_;
};

// Example, "service refuses to store": the preferred store answers Absent but refuses saves and
// neither store holds a key. The result is a fresh key that only the fallback keeps. In "short key
// is not replaced", the preferred store holds 16 bytes, so no key is returned and the short key is
// left as it was.
TEST(UserSecrets, ChoosesTheStoreAndNeverOrphansAKey) {
    const std::vector<std::uint8_t> pk(32, 0x11), fk(32, 0x22), short_key(16, 0x33);
    enum class Want { None, Preferred, Fallback, Fresh };
    struct Case {
        const char* name;
        StoreStatus preferred;
        bool preferred_takes;
        std::vector<std::uint8_t> preferred_has;
        StoreStatus fallback;
        std::vector<std::uint8_t> fallback_has;
        Want want;
        bool preferred_keeps_result;
        bool fallback_keeps_result;
    };
    using S = StoreStatus;
    // clang-format off
    const Case cases[] = {
        // name                                preferred                 fallback          result         kept by p, f
        {"preferred key wins",                 S::Absent, true, pk,      S::Absent, fk,    Want::Preferred, true, false},
        {"fallback key copied to preferred",   S::Absent, true, {},      S::Absent, fk,    Want::Fallback,  true, true},
        {"no service: fallback key",           S::Unavailable, true, {}, S::Absent, fk,    Want::Fallback,  false, true},
        {"none yet: fresh key in preferred",   S::Absent, true, {},      S::Absent, {},    Want::Fresh,     true, false},
        {"no service: fresh key in fallback",  S::Unavailable, true, {}, S::Absent, {},    Want::Fresh,     false, true},
        {"service refuses to store: fallback", S::Absent, false, {},     S::Absent, {},    Want::Fresh,     false, true},
        {"preferred unusable",                 S::Unusable, true, {},    S::Absent, {},    Want::None,      false, false},
        {"fallback unusable",                  S::Absent, true, {},      S::Unusable, {},  Want::None,      false, false},
        {"nothing answers",                    S::Unavailable, true, {}, S::Unavailable, {}, Want::None,    false, false},
        {"short key is not replaced",          S::Absent, true, short_key, S::Absent, {},  Want::None,      false, false},
    };
    // clang-format on
    for (const auto& c : cases) {
        // The fallback store always accepts saves; only the preferred one can be scripted to
        // refuse them.
        auto preferred = std::make_unique<FakeStore>(c.preferred, c.preferred_takes);
        auto fallback = std::make_unique<FakeStore>(c.fallback);
        if (!c.preferred_has.empty()) preferred->kept["k"] = c.preferred_has;
        if (!c.fallback_has.empty()) fallback->kept["k"] = c.fallback_has;
        // The pointers stay valid for the iteration, because `secrets` owns both stores until the
        // loop body ends.
        FakeStore* p = preferred.get();
        FakeStore* f = fallback.get();
        UserSecrets secrets(std::move(preferred), std::move(fallback));
        auto got = secrets.get("k");
        SCOPED_TRACE(c.name);
        // When no key is given, the preferred store must keep exactly what it had and the fallback
        // must hold nothing. This shows that no key was written that nothing would use.
        if (c.want == Want::None) {
            EXPECT_FALSE(got);
            if (!c.preferred_has.empty()) {
                EXPECT_EQ(p->kept["k"], c.preferred_has);
            } else {
                EXPECT_FALSE(p->kept.count("k"));
            }
            EXPECT_FALSE(f->kept.count("k"));
            continue;
        }
        ASSERT_TRUE(got);
        const auto value = bytes_of(*got);
        // Every key handed out, whether found or fresh, is 32 bytes long.
        ASSERT_EQ(value.size(), 32u);
        if (c.want == Want::Preferred) {
            EXPECT_EQ(value, pk);
        } else if (c.want == Want::Fallback) {
            EXPECT_EQ(value, fk);
        } else {
            // A fresh key must differ from both seeded keys, so it cannot be a copy of either one.
            EXPECT_NE(value, pk);
            EXPECT_NE(value, fk);
        }
        // The `count` call comes first so that, through short-circuiting, `operator[]` never runs
        // for a missing name and adds no entry.
        EXPECT_EQ(p->kept.count("k") && p->kept["k"] == value, c.preferred_keeps_result);
        EXPECT_EQ(f->kept.count("k") && f->kept["k"] == value, c.fallback_keeps_result);
    }
}

// A service that does not answer may hold the key that sealed files need: none is made in its
// place while such files exist; a key file already there is used, and a service that answers
// (empty) gets a fresh key as before.
TEST(UserSecrets, NoFreshKeyWhileTheServiceIsAwayAndSealedFilesExist) {
    // The fallback store below always answers Absent and accepts saves. Only the preferred status,
    // the fallback's key and the callback's answer change from case to case.
    const std::vector<std::uint8_t> fk(32, 0x22);
    struct Case {
        const char* name;
        StoreStatus preferred;
        std::vector<std::uint8_t> fallback_has;
        bool sealed_files;
        bool want_key;
    };
    using S = StoreStatus;
    // Only the first row must give no key: the service is away, sealed files exist and there is no
    // key file to fall back on.
    const Case cases[] = {
        {"service away, sealed files, no key file", S::Unavailable, {}, true, false},
        {"service away, sealed files, key file", S::Unavailable, fk, true, true},
        {"service away, nothing sealed yet", S::Unavailable, {}, false, true},
        {"service empty, sealed files", S::Absent, {}, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto fallback = std::make_unique<FakeStore>(StoreStatus::Absent);
        if (!c.fallback_has.empty()) fallback->kept["k"] = c.fallback_has;
        FakeStore* f = fallback.get();
        int asked = 0;
        // The third constructor argument is a callable that `UserSecrets` may call to learn
        // whether sealed files exist. `asked` counts how often it was called.
        UserSecrets secrets(std::make_unique<FakeStore>(c.preferred), std::move(fallback), [&] {
            ++asked;
            return c.sealed_files;
        });
        auto got = secrets.get("k");
        EXPECT_EQ(got.has_value(), c.want_key);
        // A refusal must leave the fallback empty and must have called the callback. A second
        // `get` must also fail, which shows the refusal is not cached as a key.
        if (!c.want_key) {
            EXPECT_FALSE(f->kept.count("k"));
            EXPECT_GE(asked, 1);
            // Nothing is remembered: the next call asks the stores again.
            EXPECT_FALSE(secrets.get("k"));
        }
        // When a key file already exists, its key is returned unchanged, even though the service
        // is away.
        if (!c.fallback_has.empty()) {
            EXPECT_EQ(bytes_of(*got), fk);
        }
    }
}

// The cases show that neither a plain state file, nor a non-state file starting with the version
// byte, nor an empty history file counts as sealed. Only a history file with the version byte
// followed by 40 more bytes counts. A missing folder holds none.
TEST(UserSecrets, SealedFilesAreTheStateAndHistoryFilesInTheSealedForm) {
    TempDir dir;
    const std::string sealed_head(1, static_cast<char>(sealed_form_version));
    EXPECT_FALSE(folder_holds_sealed_files(dir / "missing"));
    ASSERT_TRUE(replace_file(dir / "state-a.json", std::string_view("{\"server\": \"\"}")));
    ASSERT_TRUE(replace_file(dir / "last_user.txt", sealed_head + "x"));
    ASSERT_TRUE(replace_file(dir / "history-b.bin", std::string_view("")));
    EXPECT_FALSE(folder_holds_sealed_files(dir.path()));
    ASSERT_TRUE(replace_file(dir / "history-a.bin", sealed_head + std::string(40, 'x')));
    EXPECT_TRUE(folder_holds_sealed_files(dir.path()));
}

// Two `get` calls for the sealing key and one for the pickle key make only 2 loads. So the
// repeated name is answered without asking the store again, and the two names get different fresh
// keys.
TEST(UserSecrets, AsksTheStoresOncePerNameAndKeepsNamesApart) {
    auto preferred = std::make_unique<FakeStore>(StoreStatus::Absent);
    FakeStore* p = preferred.get();
    UserSecrets secrets(std::move(preferred), nullptr);
    auto a = secrets.get(sealing_key_name);
    auto b = secrets.get(sealing_key_name);
    auto c = secrets.get(pickle_key_name);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(bytes_of(*a), bytes_of(*b));
    EXPECT_NE(bytes_of(*a), bytes_of(*c));
    EXPECT_EQ(p->loads, 2);
}

// Two independent `UserSecrets` with an unavailable service share one key folder. The second must
// read back the pickle key that the first created in the key file.
TEST(UserSecrets, KeyFileFallbackGivesTheSameKeyToTheNextRun) {
    TempDir dir;
    auto first = UserSecrets(std::make_unique<FakeStore>(StoreStatus::Unavailable),
                             make_key_file_store(dir / "keys"))
                     .get(pickle_key_name);
    auto again = UserSecrets(std::make_unique<FakeStore>(StoreStatus::Unavailable),
                             make_key_file_store(dir / "keys"))
                     .get(pickle_key_name);
    ASSERT_TRUE(first && again);
    EXPECT_EQ(bytes_of(*first), bytes_of(*again));
}

}  // namespace
}  // namespace nimbra
