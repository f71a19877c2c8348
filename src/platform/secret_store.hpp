// Places that keep the installation's small secrets (the sealing key, the pickle key) for the
// current user: the desktop's Secret Service, or a key file only the user can read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "crypto/secret_bytes.hpp"

namespace nimbra {

enum class StoreStatus : std::uint8_t {
    Found,        // the secret is in `secret`
    Absent,       // the store answered and holds no secret of that name
    Unavailable,  // the store did not answer
    Unusable,     // the store holds something under that name that cannot be read or used
};

struct StoreRead {
    StoreStatus status = StoreStatus::Unavailable;
    SecretBytes secret;
};

// Names are short ASCII words ("sealing-key"); secrets are raw bytes.
class SecretStore {
  public:
    virtual ~SecretStore() = default;
    [[nodiscard]] virtual StoreRead load(std::string_view name) = 0;
    // Stores a secret under a name that holds none yet; false when the store did not take it
    // (it did not answer or, where the store can tell, another process stored one first).
    [[nodiscard]] virtual bool save(std::string_view name,
                                    std::span<const std::uint8_t> secret) = 0;
    // Removes the secret; true when none is left.
    virtual bool erase(std::string_view name) = 0;
};

// The Secret Service on the session bus (libsecret), under the default collection. `application`
// tells this installation's items apart from any other's; the messenger uses "Nimbra Messenger".
[[nodiscard]] std::unique_ptr<SecretStore> make_secret_service_store(std::string application);

// Files name + ".key" inside `folder`, which is created with mode 0700 (and narrowed to it when
// found wider); each file has mode 0600 and belongs to the user. A file that is a link, belongs
// to someone else or cannot be read is Unusable, never Absent, so no caller replaces a key it
// merely failed to read.
[[nodiscard]] std::unique_ptr<SecretStore> make_key_file_store(std::filesystem::path folder);

// Windows only: files name + ".key" in `folder`, each sealed with Data Protection.
[[nodiscard]] std::unique_ptr<SecretStore> make_protected_file_store(std::filesystem::path folder);

}  // namespace nimbra
