// Windows: the installation's secrets as files sealed with Data Protection, which already binds
// them to the Windows user; the Secret Service and key files of Linux have no part here.
#include <string>

#include "platform/files.hpp"
#include "platform/sealing.hpp"
#include "platform/secret_store.hpp"

namespace nimbra {
namespace {

class ProtectedFileStore final : public SecretStore {
  public:
    explicit ProtectedFileStore(std::filesystem::path folder) : folder_(std::move(folder)) {}

    StoreRead load(std::string_view name) override {
        StoreRead r;
        std::error_code ec;
        if (!std::filesystem::exists(file_of(name), ec)) {
            r.status = ec ? StoreStatus::Unusable : StoreStatus::Absent;
            return r;
        }
        r.status = StoreStatus::Unusable;
        auto sealed = read_whole_file(file_of(name));
        if (!sealed) return r;
        auto plain = unseal_for_user(*sealed, dummy());
        if (!plain) return r;
        r.status = StoreStatus::Found;
        r.secret = std::move(*plain);
        return r;
    }

    bool save(std::string_view name, std::span<const std::uint8_t> secret) override {
        std::error_code ec;
        std::filesystem::create_directories(folder_, ec);
        if (std::filesystem::exists(file_of(name), ec)) return false;
        return write_sealed_file(file_of(name), secret, Durability::Flushed, dummy()).has_value();
    }

    bool erase(std::string_view name) override {
        std::error_code ec;
        std::filesystem::remove(file_of(name), ec);
        return !ec;
    }

  private:
    // Data Protection needs no key of ours; the argument is only part of the shared signature.
    static UserSecrets& dummy() {
        static UserSecrets none(nullptr, nullptr);
        return none;
    }
    [[nodiscard]] std::filesystem::path file_of(std::string_view name) const {
        return folder_ / (std::string(name) + ".key");
    }

    std::filesystem::path folder_;
};

}  // namespace

std::unique_ptr<SecretStore> make_protected_file_store(std::filesystem::path folder) {
    return std::make_unique<ProtectedFileStore>(std::move(folder));
}

}  // namespace nimbra
