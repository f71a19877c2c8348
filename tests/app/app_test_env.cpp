// Before any test: the process's sealing key goes to a key file in a folder of this run only,
// never to the user's own configuration folder.
#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

#include "platform/support/temp_dir.hpp"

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
#endif
    }
    void TearDown() override { dir_.reset(); }

  private:
    std::unique_ptr<nimbra::testing::TempDir> dir_;
};

[[maybe_unused]] const auto* const registered =
    ::testing::AddGlobalTestEnvironment(new PrivateConfigFolder);

}  // namespace
