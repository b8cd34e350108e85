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
#include "launcher/state/app_state.hpp"

namespace velmar::auth {

struct SilentRefreshOutcome {
    enum class Kind { SignedIn, NeedsLogin, ServerDown };
    Kind kind = Kind::NeedsLogin;
    std::optional<WebUser> user;  // SignedIn
    std::string message;          // ServerDown: for the page and the log alike (an ApiError's display text)

    static SilentRefreshOutcome signed_in(WebUser u) { return {Kind::SignedIn, std::move(u), {}}; }
    static SilentRefreshOutcome needs_login() { return {Kind::NeedsLogin, std::nullopt, {}}; }
    static SilentRefreshOutcome server_down(std::string m) { return {Kind::ServerDown, std::nullopt, std::move(m)}; }
    static SilentRefreshOutcome server_down(const http::ApiError& e) { return server_down(e.display()); }
};

// Exchanges the stored refresh token for a new session, under the App's refresh lock
// (launcher/auth/services.hpp).
asio::awaitable<SilentRefreshOutcome> silent_refresh(App app);

// The same with the refresh lock already held by the caller.
asio::awaitable<SilentRefreshOutcome> silent_refresh_locked(App app);

// A bearer token with more than 300 s left, renewed first when needed. None: the session has
// expired and the page has been told. An error: the website could not renew it; nothing changed.
asio::awaitable<Result<std::optional<std::string>>> fresh_access_token(App app);

// Never ends: every `period` (60 s) renews the token when a user is signed in and it is stale.
asio::awaitable<void> background_token_refresh(App app, std::chrono::milliseconds period = std::chrono::seconds(60));

// Asks the website to revoke a refresh token; the outcome is ignored and nothing is logged.
asio::awaitable<void> revoke_refresh_token(App app, std::string token);
// The request itself, with its outcome.
asio::awaitable<http::ApiResult<nlohmann::json>> post_revoke(App app, std::string token);

// Once per process after the main window is shown: silent refresh, else a probe of the website,
// then one log line and one of "auth:ready", "auth:needs-login", "auth:server-down".
asio::awaitable<void> restore_session_on_boot(App app);

}  // namespace velmar::auth
