/*
 * Tests sealing at two levels. `seal_with_key` and `unseal_with_key` work with a raw key: they
 * must round-trip, have a fixed overhead and version byte, and sort failures into Malformed,
 * Rejected or NoKey. `seal_for_user`, `unseal_for_user` and `write_sealed_file` get their key from
 * a `UserSecrets`. On POSIX, `key_file_secrets` pairs a `SilentStore` with a key-file store, so
 * the key always ends up in a key file under the given folder.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/primitives.hpp"
#include "platform/files.hpp"
#include "platform/sealing.hpp"
#include "platform/support/bytes.hpp"
#include "platform/support/temp_dir.hpp"

namespace nimbra {
namespace {

using nimbra::testing::bytes_of;
using nimbra::testing::random_bytes;
using nimbra::testing::TempDir;

// A store that never answers, standing in for a machine without a Secret Service.
class SilentStore final : public SecretStore {
  public:
    // Returns a default-constructed `StoreRead` and never finds a secret.
    StoreRead load(std::string_view) override { return {}; }
    // Refuses every save, so `UserSecrets` cannot keep a key here and has to use the other store.
    bool save(std::string_view, std::span<const std::uint8_t>) override { return false; }
    bool erase(std::string_view) override { return false; }
};

#ifndef _WIN32  // Windows seals through Data Protection (windows_platform_test.cpp).
// Each call builds a new `UserSecrets` over the same folder. Two calls with one folder stand for
// two runs of the program by the same user.
UserSecrets key_file_secrets(const std::filesystem::path& folder) {
    return UserSecrets(std::make_unique<SilentStore>(), make_key_file_store(folder));
}
#endif

// The sizes cover empty content, one byte, both sides of 16 and more than 65535 bytes. For each
// size the sealed length must be n plus `sealed_overhead`, with `sealed_form_version` in byte 0.
TEST(SealWithKey, RoundTripsAndHasTheLayersOwnForm) {
    const auto key = random_bytes(32);
    for (std::size_t n : {0u, 1u, 15u, 16u, 1000u, 70000u}) {
        const auto content = random_bytes(n);
        auto sealed = seal_with_key(key, content);
        ASSERT_TRUE(sealed) << n;
        EXPECT_EQ(sealed->size(), n + sealed_overhead);
        EXPECT_EQ((*sealed)[0], sealed_form_version);
        auto opened = unseal_with_key(key, *sealed);
        ASSERT_TRUE(opened) << n;
        EXPECT_EQ(bytes_of(*opened), content);
    }
    // Sealing the same content twice with the same key must give different bytes, because each
    // seal takes a fresh nonce.
    const std::vector<std::uint8_t> same(64, 7);
    EXPECT_NE(*seal_with_key(key, same), *seal_with_key(key, same)) << "nonce must be fresh";
}

// The flipped indices place the version at byte 0, the nonce at bytes 1 to 24 and the ciphertext
// from byte 25, with the tag at the end. Input whose version is wrong, or which is shorter than
// the overhead, is Malformed. Input of a plausible form that fails to open is Rejected.
TEST(SealWithKey, TamperedOrForeignFormsDoNotOpen) {
    const auto key = random_bytes(32);
    const auto other_key = random_bytes(32);
    const std::string text = "{\"conversations\":{},\"unread\":{}}";
    const std::vector<std::uint8_t> content(text.begin(), text.end());
    const auto sealed = *seal_with_key(key, content);

    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::vector<std::uint8_t> key;
        SealError want;
    };
    auto flipped = [&](std::size_t i) {
        auto b = sealed;
        b[i] ^= 0x01;
        return b;
    };
    // One extra byte still passes the form checks, so it is expected to fail as Rejected, not
    // Malformed.
    auto longer = sealed;
    longer.push_back(0);
    // Unsealed JSON starts with '{' rather than the version byte, so it counts as Malformed.
    const std::vector<std::uint8_t> plain_json = content;
    const Case cases[] = {
        {"version byte", flipped(0), key, SealError::Malformed},
        {"nonce byte", flipped(1), key, SealError::Rejected},
        {"last nonce byte", flipped(24), key, SealError::Rejected},
        {"ciphertext byte", flipped(25), key, SealError::Rejected},
        {"tag byte", flipped(sealed.size() - 1), key, SealError::Rejected},
        {"one byte short", {sealed.begin(), sealed.end() - 1}, key, SealError::Rejected},
        {"one byte more", longer, key, SealError::Rejected},
        {"shorter than the overhead",
         {sealed.begin(), sealed.begin() + 40},
         key,
         SealError::Malformed},
        {"empty", {}, key, SealError::Malformed},
        {"plain json", plain_json, key, SealError::Malformed},
        {"another key", sealed, other_key, SealError::Rejected},
    };
    // ASSERT_FALSE stops the test at the first case that unexpectedly opens.
    for (const auto& c : cases) {
        auto r = unseal_with_key(c.key, c.bytes);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.want) << c.name;
    }
}

// A 16-byte key is refused with NoKey when sealing. Opening with a 16-byte key must fail, but the
// error kind is not checked.
TEST(SealWithKey, RefusesAKeyOfTheWrongSize) {
    const std::vector<std::uint8_t> content(10, 1);
    EXPECT_EQ(seal_with_key(random_bytes(16), content).error(), SealError::NoKey);
    EXPECT_FALSE(unseal_with_key(random_bytes(16), *seal_with_key(random_bytes(32), content)));
}

#ifndef _WIN32
// Alice's first `UserSecrets` is destroyed before the second is built, so only the key file
// carries the key over. Bob's folder gets its own fresh key, and his attempt is expected to fail
// as Rejected.
TEST(SealForUser, KeyFileFallbackOpensInTheNextRunButNotForAnotherUser) {
    TempDir dir;
    const std::string text = "zażółć gęślą jaźń";
    const std::vector<std::uint8_t> content(text.begin(), text.end());
    std::vector<std::uint8_t> sealed;
    {
        auto secrets = key_file_secrets(dir / "alice" / "keys");
        auto s = seal_for_user(content, secrets);
        ASSERT_TRUE(s);
        sealed = *s;
    }
    auto next_run = key_file_secrets(dir / "alice" / "keys");
    auto opened = unseal_for_user(sealed, next_run);
    ASSERT_TRUE(opened);
    EXPECT_EQ(bytes_of(*opened), content);

    auto bob = key_file_secrets(dir / "bob" / "keys");
    auto foreign = unseal_for_user(sealed, bob);
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error(), SealError::Rejected);
}

// With a silent preferred store and no fallback, no key can be had, so both directions return
// NoKey. `write_sealed_file` must fail without changing the earlier file.
TEST(SealForUser, WithoutAnyStoreNothingIsSealedOrWritten) {
    TempDir dir;
    UserSecrets none(std::make_unique<SilentStore>(), nullptr);
    const std::vector<std::uint8_t> content(5, 9);
    EXPECT_EQ(seal_for_user(content, none).error(), SealError::NoKey);
    EXPECT_EQ(unseal_for_user(content, none).error(), SealError::NoKey);
    ASSERT_TRUE(replace_file(dir / "history.bin", std::string_view("previous")));
    EXPECT_FALSE(write_sealed_file(dir / "history.bin", content, Durability::Cached, none));
    auto kept = read_whole_file(dir / "history.bin");
    EXPECT_EQ(std::string(kept->begin(), kept->end()), "previous");
}

// The 100000-byte content sealed with `Durability::Flushed` must be exactly `sealed_overhead`
// larger on disk and open again with the same secrets.
TEST(WriteSealedFile, WritesTheSealedFormThatUnsealsForTheSameUser) {
    TempDir dir;
    auto secrets = key_file_secrets(dir / "keys");
    const auto content = random_bytes(100000);
    ASSERT_TRUE(write_sealed_file(dir / "state.json", content, Durability::Flushed, secrets));
    auto on_disk = read_whole_file(dir / "state.json");
    ASSERT_TRUE(on_disk);
    EXPECT_EQ(on_disk->size(), content.size() + sealed_overhead);
    auto opened = unseal_for_user(*on_disk, secrets);
    ASSERT_TRUE(opened);
    EXPECT_EQ(bytes_of(*opened), content);
}
#endif

}  // namespace
}  // namespace nimbra
