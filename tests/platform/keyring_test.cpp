// Runs against the real Secret Service that scripts/with-keyring.sh provides; skips without it.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/primitives.hpp"
#include "crypto/uuid.hpp"
#include "platform/sealing.hpp"
#include "platform/support/bytes.hpp"
#include "platform/support/temp_dir.hpp"

namespace nimbra {
namespace {

using nimbra::testing::bytes_of;
using nimbra::testing::TempDir;

// Every test here is skipped unless NIMBRA_IN_KEYRING is set.
class Keyring : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::getenv("NIMBRA_IN_KEYRING") == nullptr)
            GTEST_SKIP() << "no private Secret Service; run through scripts/with-keyring.sh";
        // Items of this test only, so parallel test processes never see each other's.
        application_ = "Nimbra Messenger test " + Uuid::new_v4()->to_string();
    }
    // A skipped test leaves application_ empty, and this returns before touching the service.
    // Otherwise it erases each name this file stores under the test's application name.
    void TearDown() override {
        if (application_.empty()) return;
        auto store = make_secret_service_store(application_);
        store->erase(sealing_key_name);
        store->erase(pickle_key_name);
        store->erase("k");
    }
    std::string application_;
};

TEST_F(Keyring, StoresLoadsAndErases) {
    auto store = make_secret_service_store(application_);
    EXPECT_EQ(store->load("k").status, StoreStatus::Absent);
    std::vector<std::uint8_t> key(32);
    ASSERT_TRUE(fill_random(key));
    key[0] = 0;  // a zero byte must survive the text form
    ASSERT_TRUE(store->save("k", key));
    // A second store made with the same application name finds the saved item.
    StoreRead r = make_secret_service_store(application_)->load("k");
    ASSERT_EQ(r.status, StoreStatus::Found);
    EXPECT_EQ(bytes_of(r.secret), key);
    // A different application name sees none of this run's items.
    EXPECT_EQ(make_secret_service_store(application_ + " other")->load("k").status,
              StoreStatus::Absent);
    EXPECT_TRUE(store->erase("k"));
    EXPECT_EQ(store->load("k").status, StoreStatus::Absent);
}

TEST_F(Keyring, SealingKeyLivesInTheServiceNotInAFile) {
    TempDir dir;
    const auto folder = dir / "keys";
    const std::vector<std::uint8_t> content = {'h', 'i', 0, 0xFF};
    std::vector<std::uint8_t> sealed;
    {
        UserSecrets secrets(make_secret_service_store(application_), make_key_file_store(folder));
        sealed = *seal_for_user(content, secrets);
    }
    // With the service present, sealing keeps its key there, and the key-file folder is never
    // created.
    EXPECT_FALSE(std::filesystem::exists(folder));
    EXPECT_EQ(make_secret_service_store(application_)->load(sealing_key_name).status,
              StoreStatus::Found);

    UserSecrets next_run(make_secret_service_store(application_), make_key_file_store(folder));
    auto opened = unseal_for_user(sealed, next_run);
    ASSERT_TRUE(opened);
    EXPECT_EQ(bytes_of(*opened), content);

    // Another user's service holds another key.
    UserSecrets other(make_secret_service_store(application_ + " other"), nullptr);
    EXPECT_EQ(unseal_for_user(sealed, other).error(), SealError::Rejected);
    // TearDown only cleans up under application_, so this name is erased by hand.
    make_secret_service_store(application_ + " other")->erase(sealing_key_name);
}

TEST_F(Keyring, KeyFileFromAHeadlessRunMovesIntoTheService) {
    TempDir dir;
    const auto folder = dir / "keys";
    std::vector<std::uint8_t> headless_key(32, 0x5A);
    ASSERT_TRUE(make_key_file_store(folder)->save(pickle_key_name, headless_key));
    UserSecrets secrets(make_secret_service_store(application_), make_key_file_store(folder));
    // Getting a key that exists only in the file store returns it, and the key is then found in
    // the service too.
    auto got = secrets.get(pickle_key_name);
    ASSERT_TRUE(got);
    EXPECT_EQ(bytes_of(*got), headless_key);
    StoreRead in_service = make_secret_service_store(application_)->load(pickle_key_name);
    ASSERT_EQ(in_service.status, StoreStatus::Found);
    EXPECT_EQ(bytes_of(in_service.secret), headless_key);
}

}  // namespace
}  // namespace nimbra
