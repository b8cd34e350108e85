#pragma once
// Renewal of the access token: the silent refresh, the session accessor, the background refresh,
// the revocation after sign-out, and the boot-time session restore.

#include <chrono>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "common/error.hpp"
#include "launcher/dispatch/app.hpp"
#include "launcher/http/client.hpp"
#include "launcher/runtime/async_mutex.hpp"
#include "launcher/state/app_state.hpp"

namespace velmar::auth {

struct SilentRefreshOutcome {
    enum class Kind { SignedIn, NeedsLogin, ServerDown };
    Kind kind = Kind::NeedsLogin;
    std::optional<WebUser> user;  // SignedIn
    std::string message;          // ServerDown: the page's text (a website body verbatim)
    std::string log_message;      // ServerDown: the same with the website body redacted, for log fields

    static SilentRefreshOutcome signed_in(WebUser u) { return {Kind::SignedIn, std::move(u), {}, {}}; }
    static SilentRefreshOutcome needs_login() { return {Kind::NeedsLogin, std::nullopt, {}, {}}; }
    static SilentRefreshOutcome server_down(std::string m) {
        std::string logged = m;
        return {Kind::ServerDown, std::nullopt, std::move(m), std::move(logged)};
    }
    static SilentRefreshOutcome server_down(const http::ApiError& e) {
        return {Kind::ServerDown, std::nullopt, e.display(), e.log_text()};
    }
};

// The one lock that serialises every renewal of the session in the process.
AsyncMutex& refresh_lock();

// Exchanges the stored refresh token for a new session, under the refresh lock.
asio::awaitable<SilentRefreshOutcome> silent_refresh(App app);

// The same with the refresh lock already held by the caller.
asio::awaitable<SilentRefreshOutcome> silent_refresh_locked(App app);

// A bearer token with more than 300 s left, renewed first when needed. None: the session has
// expired and the page has been told. An error: the website could not renew it; nothing changed.
// log_error, when given, receives the error's text for log fields (the website body redacted).
asio::awaitable<Result<std::optional<std::string>>> fresh_access_token(App app, std::string* log_error = nullptr);

// Never ends: every `period` (60 s) renews the token when a user is signed in and it is stale.
asio::awaitable<void> background_token_refresh(App app, std::chrono::milliseconds period = std::chrono::seconds(60));

// Asks the website to revoke a refresh token; the outcome is ignored.
asio::awaitable<void> revoke_refresh_token(App app, std::string token);

// Once per process after the main window is shown: silent refresh, else a probe of the website,
// then one log line and one of "auth:ready", "auth:needs-login", "auth:server-down".
asio::awaitable<void> restore_session_on_boot(App app);

}  // namespace velmar::auth
