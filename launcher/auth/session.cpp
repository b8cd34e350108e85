#include "launcher/auth/session.hpp"

#include <mutex>

#include "launcher/auth/expiry.hpp"

namespace velmar::auth {

namespace {

std::mutex& store_slot_mutex() {
    static std::mutex m;
    return m;
}
std::shared_ptr<platform::CredentialStore>& store_slot() {
    static std::shared_ptr<platform::CredentialStore> s;
    return s;
}

// Orders writes against compare-and-delete of the entry. A short blocking hold; never taken with
// the session lock held.
std::mutex& entry_mutex() {
    static std::mutex m;
    return m;
}

}  // namespace

std::shared_ptr<platform::CredentialStore> credential_store() {
    std::lock_guard lock(store_slot_mutex());
    auto& s = store_slot();
    if (!s) s = platform::make_secret_service_store(kCredentialService, kCredentialAccount);
    return s;
}

void set_credential_store(std::shared_ptr<platform::CredentialStore> store) {
    std::lock_guard lock(store_slot_mutex());
    store_slot() = std::move(store);
}

std::optional<std::string> read_stored_refresh_token() {
    auto r = credential_store()->read();
    if (!r.ok()) return std::nullopt;
    return std::move(r).value();
}

void delete_stored_refresh_token() {
    std::lock_guard lock(entry_mutex());
    (void)credential_store()->remove();
}

void delete_stored_refresh_token_if(const std::string& token) {
    std::lock_guard lock(entry_mutex());
    auto store = credential_store();
    auto current = store->read();
    if (current.ok() && current.value() && *current.value() == token) (void)store->remove();
}

Result<WebUser> store_session(const App& app, const TokenBundle& bundle) {
    {
        std::lock_guard lock(entry_mutex());
        auto written = credential_store()->write(bundle.refresh_token);
        if (!written.ok()) return Error("keychain write failed: " + written.error().message());
    }
    const std::int64_t expires_at = expiry_from_text(bundle.access_expires_at);
    WebUser user = *clone_session_user(bundle.user);
    {
        auto& session = *app.state->session;
        std::lock_guard lock(session.mutex);
        session.value.access_token = bundle.access_token;
        session.value.access_expires_at = expires_at;
        session.value.user = user;
    }
    return user;
}

std::optional<std::string> cached_access_token(const App& app) {
    auto& session = *app.state->session;
    std::lock_guard lock(session.mutex);
    const auto& s = session.value;
    if (!s.access_token || !s.access_expires_at) return std::nullopt;
    const auto now = static_cast<std::int64_t>(unix_now());
    if (*s.access_expires_at - now < 301) return std::nullopt;
    return *s.access_token;
}

std::optional<std::string> held_access_token(const App& app) {
    auto& session = *app.state->session;
    std::lock_guard lock(session.mutex);
    return session.value.access_token;
}

void expire_session(const App& app) {
    {
        auto& session = *app.state->session;
        std::lock_guard lock(session.mutex);
        session.value.access_token.reset();
        session.value.access_expires_at.reset();
        session.value.user.reset();
    }
    if (app.desktop) {
        app.desktop->window_unminimize();
        app.desktop->window_show();
        app.desktop->window_focus();
        app.desktop->emit("auth:needs-login", {{"reason", "session-expired"}});
    }
}

}  // namespace velmar::auth
