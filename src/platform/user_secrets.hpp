// UserSecrets: the installation's 32-byte secrets for the current user, made once and kept in
// a secret store: the Secret Service when one answers, else a private key file.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/secret_bytes.hpp"
#include "platform/secret_store.hpp"

namespace nimbra {

inline constexpr std::size_t user_secret_size = 32;
inline constexpr std::string_view sealing_key_name = "sealing-key";
inline constexpr std::string_view pickle_key_name = "pickle-key";

class UserSecrets {
  public:
    // Whether files sealed under some earlier key exist (asked only before a key is made while
    // `preferred` does not answer).
    using SealedFilesExist = std::function<bool()>;

    // `preferred` is asked first; `fallback` (may be null) keeps secrets when `preferred` does
    // not answer. Without `sealed_files_exist`, nothing sealed is assumed to exist.
    UserSecrets(std::unique_ptr<SecretStore> preferred, std::unique_ptr<SecretStore> fallback,
                SealedFilesExist sealed_files_exist = {});

    // The secret `name` (32 bytes), made from the system's random source and stored on first
    // use, then kept for the life of this object. nullopt when no store can give or keep one:
    // a key that could not be kept would seal files that no later run can open.
    //
    // Lookup: the preferred store; then the fallback (a key found there is copied into an
    // answering preferred store, so files sealed on a headless login still open on a desktop
    // one); else a fresh key, kept in the preferred store when it answers, else the fallback.
    // A store that holds something it cannot read stops the lookup: no new key replaces it.
    // Nor is a key made while `preferred` does not answer and sealed files exist: the key they
    // were sealed under may be in `preferred`, which answers again in a later session, and files
    // written under a new key would take their place. A secret that cannot be had now is not
    // remembered, so a later call asks the stores again.
    [[nodiscard]] std::optional<SecretBytes> get(std::string_view name);

  private:
    std::optional<SecretBytes> find_or_make(std::string_view name);

    std::mutex mutex_;  // the GUI thread and the network worker both seal
    std::unique_ptr<SecretStore> preferred_;
    std::unique_ptr<SecretStore> fallback_;
    SealedFilesExist sealed_files_exist_;
    std::map<std::string, SecretBytes, std::less<>> cache_;
};

// True when `folder` holds a state or history file ("state-*", "history-*") in a sealed form.
[[nodiscard]] bool folder_holds_sealed_files(const std::filesystem::path& folder);

// The process's store: the Secret Service under "Nimbra Messenger", falling back to key files
// in "NimbraMessenger/keys" under the user's configuration folder; a new key goes to a key file
// only while the data folder holds no sealed file.
[[nodiscard]] UserSecrets& user_secrets();

// The installation's pickle key (the same 32 bytes for every restore and export), or nullopt
// when no store can keep one.
[[nodiscard]] std::optional<SecretBytes> installation_pickle_key();

}  // namespace nimbra
