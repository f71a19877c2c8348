// Before any test: the process's sealing key goes to a key file in a folder of this run only,
// never to the user's own configuration folder.
#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

#include "platform/support/temp_dir.hpp"
#include "platform/user_secrets.hpp"

namespace {

class PrivateConfigFolder : public ::testing::Environment {
  public:
    void SetUp() override {
        dir_ = std::make_unique<nimbra::testing::TempDir>();
#ifdef _WIN32
        // Windows keeps the key under APPDATA, sealed with Data Protection.
        ::_wputenv_s(L"APPDATA", dir_->path().c_str());
#else
        ::setenv("XDG_CONFIG_HOME", dir_->path().c_str(), 1);
        // No key is made while the data folder holds sealed files: the default one (under the
        // user's home) must not decide whether this run gets its keys.
        ::setenv("XDG_DATA_HOME", (dir_->path() / "data").c_str(), 1);
#endif
        // The keys are made now, in an empty folder: a test that plants sealed files of its own
        // before its first sealing must not leave the process without keys.
        if (!nimbra::user_secrets().get(nimbra::sealing_key_name) || !nimbra::installation_pickle_key())
            std::abort();
    }
    void TearDown() override { dir_.reset(); }

  private:
    std::unique_ptr<nimbra::testing::TempDir> dir_;
};

[[maybe_unused]] const auto* const registered =
    ::testing::AddGlobalTestEnvironment(new PrivateConfigFolder);

}  // namespace
