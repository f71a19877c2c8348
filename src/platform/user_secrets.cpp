/*
 * Gives out the installation's per-user secrets, asking a preferred store and then a fallback, and
 * making and keeping a fresh random key only when neither holds one and nothing suggests an older
 * key is out of reach. get caches each secret by name under a mutex and calls find_or_make on a
 * miss. folder_holds_sealed_files is the check that blocks a new key while the preferred store
 * does not answer. user_secrets builds the one process-wide instance for the platform.
 */
#include "platform/user_secrets.hpp"

#include <fstream>
#include <system_error>
#include <vector>

#include "crypto/primitives.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/sealing.hpp"

namespace nimbra {

UserSecrets::UserSecrets(std::unique_ptr<SecretStore> preferred,
                         std::unique_ptr<SecretStore> fallback, SealedFilesExist sealed_files_exist)
    : preferred_(std::move(preferred)),
      fallback_(std::move(fallback)),
      sealed_files_exist_(std::move(sealed_files_exist)) {}

std::optional<SecretBytes> UserSecrets::get(std::string_view name) {
    // The lock spans find_or_make, so two threads asking for the same name in this process never
    // both make a key.
    std::lock_guard lock(mutex_);
    auto it = cache_.find(name);
    if (it == cache_.end()) {
        auto made = find_or_make(name);
        if (!made) return std::nullopt;
        it = cache_.emplace(std::string(name), std::move(*made)).first;
    }
    return SecretBytes(it->second.span());
}

std::optional<SecretBytes> UserSecrets::find_or_make(std::string_view name) {
    // A null store reads as the default StoreRead, which is Unavailable. A Found secret of the
    // wrong length, such as 16 bytes, counts as Unusable and so stops the lookup.
    auto read = [name](SecretStore* s) {
        StoreRead r = s != nullptr ? s->load(name) : StoreRead{};
        if (r.status == StoreStatus::Found && r.secret.size() != user_secret_size)
            r.status = StoreStatus::Unusable;
        return r;
    };
    StoreRead first = read(preferred_.get());
    if (first.status == StoreStatus::Found) return std::move(first.secret);
    StoreRead second = read(fallback_.get());
    if (second.status == StoreStatus::Found) {
        // Absent implies preferred_ answered, so it is non-null here. A failed copy is ignored
        // because the fallback's key is returned either way.
        if (first.status == StoreStatus::Absent) (void)preferred_->save(name, second.secret.span());
        return std::move(second.secret);
    }
    // A key kept where we cannot read it is never replaced: a new one would orphan every file
    // sealed under it, which may open again once the store is mended.
    if (first.status == StoreStatus::Unusable || second.status == StoreStatus::Unusable)
        return std::nullopt;
    // A keyring that does not answer is not an empty one.
    if (first.status == StoreStatus::Unavailable && sealed_files_exist_ && sealed_files_exist_())
        return std::nullopt;

    SecretBytes fresh(user_secret_size);
    if (!fill_random(fresh.span())) return std::nullopt;
    // The preferred store is tried first; only when its save fails does the key go to the
    // fallback, and only if that store reported Absent.
    if (first.status == StoreStatus::Absent && preferred_->save(name, fresh.span())) return fresh;
    if (second.status == StoreStatus::Absent && fallback_->save(name, fresh.span())) return fresh;
    // Another process may have stored its key first: take that one.
    for (SecretStore* s : {preferred_.get(), fallback_.get()}) {
        StoreRead again = read(s);
        if (again.status == StoreStatus::Found) return std::move(again.secret);
    }
    return std::nullopt;
}

namespace {

// The first `n` bytes of a file (fewer when it is shorter), or nothing when it cannot be read.
std::vector<std::uint8_t> file_head(const std::filesystem::path& path, std::size_t n) {
    std::vector<std::uint8_t> head(n);
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(n));
    // A full read keeps all n bytes; a short or failed one keeps only what gcount reports, which
    // is empty for a file that cannot be opened.
    head.resize(in ? n : static_cast<std::size_t>(in.gcount()));
    return head;
}

}  // namespace

bool folder_holds_sealed_files(const std::filesystem::path& folder) {
    std::error_code ec;
    // Any iteration error ends the scan, so an unreadable folder counts as holding no sealed file.
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = path_to_utf8(it->path().filename());
        if (!name.starts_with("state-") && !name.starts_with("history-")) continue;
        if (looks_sealed(file_head(it->path(), sealed_form_head_size))) return true;
    }
    return false;
}

UserSecrets& user_secrets() {
#ifdef _WIN32
    // There is no fallback and no sealed-files check, so a key is made whenever the protected
    // store reports Absent.
    static UserSecrets secrets(
        make_protected_file_store(data_base_folder() / "NimbraMessenger" / "keys"), nullptr);
    return secrets;
#else
    static UserSecrets secrets = [] {
        std::unique_ptr<SecretStore> files;
        // Without a known configuration folder the fallback stays null.
        if (auto config = user_config_folder())
            files = make_key_file_store(*config / "NimbraMessenger" / "keys");
        return UserSecrets(make_secret_service_store("Nimbra Messenger"), std::move(files),
                           [] { return folder_holds_sealed_files(data_base_folder() / "NimbraMessenger"); });
    }();
    return secrets;
#endif
}

std::optional<SecretBytes> installation_pickle_key() {
    return user_secrets().get(pickle_key_name);
}

}  // namespace nimbra
