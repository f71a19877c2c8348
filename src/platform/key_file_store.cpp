// The key-file store: used where no Secret Service answers (a headless machine).
#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix_io.hpp"
#include "platform/secret_store.hpp"

namespace nimbra {
namespace {

// A secret is 32 or 64 bytes; anything much larger is not one of ours.
constexpr std::size_t max_secret_size = 4096;

using posix::Fd;

class KeyFileStore final : public SecretStore {
  public:
    explicit KeyFileStore(std::filesystem::path folder) : folder_(std::move(folder)) {}

    StoreRead load(std::string_view name) override {
        StoreRead r;
        r.status = StoreStatus::Unusable;
        Fd fd(::open(file_of(name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd.ok()) {
            if (errno == ENOENT) r.status = StoreStatus::Absent;
            return r;
        }
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
            st.st_size <= 0 || static_cast<std::size_t>(st.st_size) > max_secret_size)
            return r;
        // A key file that others could read was exposed already; narrowing it stops it going on.
        if ((st.st_mode & 077) != 0) (void)::fchmod(fd.get(), 0600);
        SecretBytes secret(static_cast<std::size_t>(st.st_size));
        if (!posix::read_exact(fd.get(), secret.span())) return r;
        r.status = StoreStatus::Found;
        r.secret = std::move(secret);
        return r;
    }

    bool save(std::string_view name, std::span<const std::uint8_t> secret) override {
        if (!ensure_private_folder()) return false;
        std::string tmp = (folder_ / ".new-XXXXXX").string();
        Fd fd(::mkostemp(tmp.data(), O_CLOEXEC));  // mode 0600
        if (!fd.ok()) return false;
        bool ok = posix::write_all(fd.get(), secret) && ::fsync(fd.get()) == 0;
        // link() never replaces: when another process stored a key first, its key stays and we
        // report failure, so the caller reads that one instead of using a second key.
        ok = ok && ::link(tmp.c_str(), file_of(name).c_str()) == 0;
        ::unlink(tmp.c_str());
        if (ok) {
            Fd dir(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (dir.ok()) (void)::fsync(dir.get());
        }
        return ok;
    }

    bool erase(std::string_view name) override {
        return ::unlink(file_of(name).c_str()) == 0 || errno == ENOENT;
    }

  private:
    [[nodiscard]] std::filesystem::path file_of(std::string_view name) const {
        return folder_ / (std::string(name) + ".key");
    }

    bool ensure_private_folder() {
        std::error_code ec;
        std::filesystem::create_directories(folder_.parent_path(), ec);
        if (::mkdir(folder_.c_str(), 0700) != 0 && errno != EEXIST) return false;
        struct stat st {};
        if (::lstat(folder_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
            return false;
        if ((st.st_mode & 077) != 0 && ::chmod(folder_.c_str(), 0700) != 0) return false;
        return true;
    }

    std::filesystem::path folder_;
};

}  // namespace

std::unique_ptr<SecretStore> make_key_file_store(std::filesystem::path folder) {
    return std::make_unique<KeyFileStore>(std::move(folder));
}

}  // namespace nimbra
