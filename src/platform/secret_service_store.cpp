// The Secret Service store (libsecret). Secrets travel as unpadded Base64 text, since the
// password calls of libsecret carry text; the text is wiped once decoded.
#include <memory>
#include <string>

#include <libsecret/secret.h>

#include "crypto/base64.hpp"
#include "platform/secret_store.hpp"

namespace nimbra {
namespace {

// Lets ErrorPtr free a GError on every return path.
struct GErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

// secret_password_free wipes the text before it frees it.
struct PasswordFree {
    void operator()(gchar* p) const { secret_password_free(p); }
};
using PasswordPtr = std::unique_ptr<gchar, PasswordFree>;

// Built once; every secret is looked up by the two attributes "application" and "name", and the
// zeroed remaining slots from s{} end the attribute list.
const SecretSchema& key_schema() {
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "org.nimbra.Messenger.Key";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0] = {"application", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"name", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return schema;
}

class SecretServiceStore final : public SecretStore {
  public:
    // Each secret is stored under the pair of application_ and its name.
    explicit SecretServiceStore(std::string application) : application_(std::move(application)) {}

    StoreRead load(std::string_view name) override {
        StoreRead r;
        const std::string n(name);
        GError* raw = nullptr;
        // The variadic attribute list ends with nullptr.
        PasswordPtr text(secret_password_lookup_sync(&key_schema(), nullptr, &raw, "application",
                                                     application_.c_str(), "name", n.c_str(),
                                                     nullptr));
        ErrorPtr error(raw);
        // On a service error r is returned with its default status.
        if (error) return r;
        // No error and no text means nothing is stored under these attributes.
        if (!text) {
            r.status = StoreStatus::Absent;
            return r;
        }
        // The text is wiped when PasswordPtr frees it, decode success or not.
        auto bytes = base64_decode(text.get());
        if (!bytes) {
            // Text that is not valid Base64 makes the stored item Unusable.
            r.status = StoreStatus::Unusable;
            return r;
        }
        r.secret = SecretBytes(std::move(*bytes));
        r.status = StoreStatus::Found;
        return r;
    }

    bool save(std::string_view name, std::span<const std::uint8_t> secret) override {
        const std::string n(name);
        // Unpadded: 32 bytes become 43 characters with no "=".
        std::string text = base64_encode(secret, Padding::Unpadded);
        // The label is the text a keyring tool shows for the item, e.g. the application name, a
        // blank and the secret's name.
        const std::string label = application_ + " " + n;
        GError* raw = nullptr;
        const gboolean ok = secret_password_store_sync(
            &key_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), text.c_str(), nullptr, &raw,
            "application", application_.c_str(), "name", n.c_str(), nullptr);
        ErrorPtr error(raw);
        // The Base64 copy of the secret is wiped whether or not storing succeeded.
        secure_wipe(text.data(), text.size());
        // Success requires both a true result and no error.
        return ok && !error;
    }

    bool erase(std::string_view name) override {
        const std::string n(name);
        GError* raw = nullptr;
        secret_password_clear_sync(&key_schema(), nullptr, &raw, "application",
                                   application_.c_str(), "name", n.c_str(), nullptr);
        ErrorPtr error(raw);
        // Only an error counts as failure, so erasing a name with nothing stored under it reports
        // true.
        return !error;
    }

  private:
    std::string application_;
};

}  // namespace

std::unique_ptr<SecretStore> make_secret_service_store(std::string application) {
    return std::make_unique<SecretServiceStore>(std::move(application));
}

}  // namespace nimbra
