// The credential store on Linux: one item of the Secret Service (gnome-keyring, KWallet) in the
// default collection, found by the attributes service and account. Never a plain file.

#include <libsecret/secret.h>

#include <fmt/format.h>

#include "common/text.hpp"
#include "launcher/platform/credentials.hpp"

namespace velmar::platform {

namespace {

// The schema is static, so the pointer handed to libsecret stays valid after the return. With
// DONT_MATCH_NAME an item is found by its two attributes alone, whatever schema name it was stored
// under. The entry with a null name ends the attribute list.
const SecretSchema* schema() {
    static const SecretSchema s = {
        "com.velmar.launcher.Credential",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &s;
}

// No bus or no Secret Service at all reads as "cannot access"; anything else the service reported
// is a storage failure.
Error store_error(GError* err) {
    // Takes ownership of err: the message is copied before the error is freed, so callers must not
    // touch err afterwards. A null err is allowed and gives "unknown error" as a storage failure.
    std::string text = err && err->message ? err->message : "unknown error";
    bool unreachable = err && (err->domain == G_DBUS_ERROR || err->domain == G_IO_ERROR);
    if (err) g_error_free(err);
    return Error((unreachable ? "Couldn't access platform secure storage: " : "Platform secure storage failure: ") +
                 text);
}

class SecretServiceStore final : public CredentialStore {
public:
    SecretServiceStore(std::string service, std::string account)
        : service_(std::move(service)), account_(std::move(account)) {}

    Result<std::optional<std::string>> read() override {
        GError* err = nullptr;
        // The attributes are variadic name and value pairs, and the closing nullptr ends them;
        // without it the call would read past its arguments.
        gchar* secret = secret_password_lookup_sync(schema(), nullptr, &err, "service", service_.c_str(), "account",
                                                    account_.c_str(), nullptr);
        if (err) return store_error(err);
        // Null without an error means that no item matches, so err has to be tested first to tell
        // a failure from an empty store.
        if (!secret) return std::optional<std::string>{};
        std::string out(secret);
        // The string belongs to the caller and needs libsecret's own free function, which also
        // wipes the memory; the copy in out is what lives on.
        secret_password_free(secret);
        if (!is_valid_utf8(out))
            return Error("Platform secure storage failure: the stored secret is not valid text");
        return std::optional<std::string>(std::move(out));
    }

    Status write(const std::string& secret) override {
        VELMAR_CHECK(check_secret_size(secret));
        // The secret is passed as a C string, which ends at the first NUL: "ab", NUL, "cd" would
        // be stored as "ab" and reported as success.
        if (secret.find('\0') != std::string::npos)
            return Error("Platform secure storage failure: the secret holds a NUL character");
        GError* err = nullptr;
        std::string label = fmt::format("{} {}", service_, account_);
        gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(),
                                                 nullptr, &err, "service", service_.c_str(), "account",
                                                 account_.c_str(), nullptr);
        // A false result without an error object still counts as a failure; store_error copes with
        // the null.
        if (err || !ok) return store_error(err);
        return {};
    }

    Status remove() override {
        GError* err = nullptr;
        // The returned flag only says whether something was removed, so it is ignored: with no
        // matching item err stays null and the call succeeds, as the interface promises.
        secret_password_clear_sync(schema(), nullptr, &err, "service", service_.c_str(), "account", account_.c_str(),
                                   nullptr);
        if (err) return store_error(err);
        return {};
    }

private:
    std::string service_;
    std::string account_;
};

}  // namespace

std::shared_ptr<CredentialStore> make_secret_service_store(std::string service, std::string account) {
    return std::make_shared<SecretServiceStore>(std::move(service), std::move(account));
}

}  // namespace velmar::platform
