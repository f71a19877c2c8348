// Runs with the session bus pointed at nothing (see CMakeLists.txt): no Secret Service answers,
// as on a headless machine, so the process's own secrets go to the key files.
#include <sys/stat.h>

#include <vector>

#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "platform/sealing.hpp"
#include "platform/support/temp_dir.hpp"

namespace nimbra {
namespace {

using nimbra::testing::ScopedEnv;
using nimbra::testing::TempDir;

TEST(NoSecretService, TheServiceStoreReportsUnavailable) {
    EXPECT_EQ(make_secret_service_store("Nimbra Messenger")->load("sealing-key").status,
              StoreStatus::Unavailable);
    EXPECT_FALSE(make_secret_service_store("Nimbra Messenger")
                     ->save("sealing-key", std::vector<std::uint8_t>(32, 1)));
}

TEST(NoSecretService, ProcessSecretsFallBackToPrivateKeyFiles) {
    TempDir dir;
    ScopedEnv config("XDG_CONFIG_HOME", dir.path().c_str());
    ScopedEnv appdata("APPDATA", nullptr);
    ScopedEnv data("XDG_DATA_HOME", (dir / "data").c_str());  // a data folder without sealed files
    const std::vector<std::uint8_t> content = {1, 2, 3};
    auto sealed = seal_for_user(content);  // the process's store, set up on first use
    ASSERT_TRUE(sealed);
    const auto folder = dir / "NimbraMessenger" / "keys";
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((folder / "sealing-key.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);

    auto pickle = installation_pickle_key();
    ASSERT_TRUE(pickle);
    EXPECT_EQ(pickle->size(), 32u);
    auto kept = read_whole_file(folder / "pickle-key.key");
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, std::vector<std::uint8_t>(pickle->span().begin(), pickle->span().end()));
    EXPECT_NE(*kept, *read_whole_file(folder / "sealing-key.key"));

    auto opened = unseal_for_user(*sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(std::vector<std::uint8_t>(opened->span().begin(), opened->span().end()), content);
}

}  // namespace
}  // namespace nimbra
