/*
 * Keeps the two halves of a session in step: the refresh token in the credential store, and the
 * access token, expiry and user in memory. Storing writes the credential entry first and touches
 * the memory only if that succeeded. Each half has its own mutex, and the two are taken one after
 * the other, never nested. Readers get copies made under the lock, so they hold nothing that a
 * later sign-out can change.
 */
#include "launcher/auth/session.hpp"

#include <mutex>

#include "launcher/auth/expiry.hpp"

namespace velmar::auth {

std::shared_ptr<platform::CredentialStore> system_credential_store() {
    return platform::make_secret_service_store(kCredentialService, kCredentialAccount);
}

std::optional<std::string> read_stored_refresh_token(const App& app) {
    auto r = auth_services(app).credentials->read();
    if (!r.ok()) return std::nullopt;
    return std::move(r).value();
}

void delete_stored_refresh_token(const App& app) {
    auto& auth = auth_services(app);
    std::lock_guard lock(auth.credential_entry);
    (void)auth.credentials->remove();
}

// The read, the comparison and the removal share one hold of the lock, so no store_session can
// write a newer token between them. An unreadable or empty entry is left alone.
void delete_stored_refresh_token_if(const App& app, const std::string& token) {
    auto& auth = auth_services(app);
    std::lock_guard lock(auth.credential_entry);
    auto current = auth.credentials->read();
    if (current.ok() && current.value() && *current.value() == token) (void)auth.credentials->remove();
}

Result<WebUser> store_session(const App& app, const TokenBundle& bundle) {
    {
        auto& auth = auth_services(app);
        std::lock_guard lock(auth.credential_entry);
        auto written = auth.credentials->write(bundle.refresh_token);
        if (!written.ok()) return Error("keychain write failed: " + written.error().message());
    }
    // The expiry is worked out and the user copied between the two locks, which keeps the session
    // lock down to plain assignments.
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
    // Whole seconds, so "less than 301" means 300 is already too few: at time 1000 an expiry of
    // 1300 gives none and 1301 gives the token.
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
    // Runs after the session lock is released, so window calls and the event never happen under
    // it. An App without a desktop only has its session cleared.
    if (app.desktop) {
        app.desktop->window_unminimize();
        app.desktop->window_show();
        app.desktop->window_focus();
        app.desktop->emit("auth:needs-login", {{"reason", "session-expired"}});
    }
}

}  // namespace velmar::auth
