/*
 * Keeps the session alive by trading the stored refresh token for a new token bundle. Callers that
 * need a bearer token go through one accessor, which answers from the session while the token is
 * fresh enough and otherwise renews it under the refresh lock. The periodic task uses that same
 * accessor, while the boot restore runs the silent refresh directly and turns its outcome into a
 * page event. A refused token leads to a new login, whereas other failures leave the stored token
 * for a later try.
 */
#include "launcher/auth/refresh.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "launcher/auth/records.hpp"
#include "launcher/auth/session.hpp"
#include "launcher/auth/website.hpp"
#include "launcher/http/client.hpp"
#include "launcher/logging/log.hpp"
#include "launcher/runtime/runtime.hpp"

namespace velmar::auth {

asio::awaitable<SilentRefreshOutcome> silent_refresh_locked(App app) {
    auto stored = read_stored_refresh_token(app);
    if (!stored) co_return SilentRefreshOutcome::needs_login();
    // Kept for the whole exchange, because the delete after a refusal compares the store with
    // exactly the token that was sent.
    const std::string sent = *stored;

    // Named, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
    auto call = post_for_token_bundle(*app.http, "/api/launcher/refresh", nlohmann::json{{"refresh_token", sent}});
    auto reply = co_await std::move(call);

    if (reply.ok()) {
        // The session is filled only after the new refresh token has been written, so a failed
        // write leaves the session as it was and its message travels in the outcome.
        auto stored_user = store_session(app, reply.value());
        if (!stored_user.ok()) co_return SilentRefreshOutcome::server_down(stored_user.error().message());
        co_return SilentRefreshOutcome::signed_in(std::move(stored_user).value());
    }
    const auto& err = reply.error();
    // Only 400 and 401 count as a refusal of the token. A 500 or a connection failure says nothing
    // about it, so the entry stays and the outcome is ServerDown.
    if (err.kind() == http::ApiError::Kind::Status && (err.status_code() == 400 || err.status_code() == 401)) {
        log::warn(kLogModule, "stored refresh token rejected — clearing keychain", {{"status", err.status_code()}});
        delete_stored_refresh_token_if(app, sent);
        co_return SilentRefreshOutcome::needs_login();
    }
    log::error(kLogModule, "silent refresh network error", {{"error", err.display()}});
    co_return SilentRefreshOutcome::server_down(err);
}

asio::awaitable<SilentRefreshOutcome> silent_refresh(App app) {
    auto guard = co_await auth_services(app).refresh_lock.lock();
    co_return co_await silent_refresh_locked(std::move(app));
}

asio::awaitable<Result<std::optional<std::string>>> fresh_access_token(App app) {
    if (auto token = cached_access_token(app)) co_return std::optional<std::string>(std::move(token));

    auto guard = co_await auth_services(app).refresh_lock.lock();
    // Asked again because another coroutine may have renewed the token while this one waited for
    // the lock. Without the second look, each waiter would send its own refresh in turn.
    if (auto token = cached_access_token(app)) co_return std::optional<std::string>(std::move(token));

    // The guard above already holds the lock, hence the variant that does not take it.
    auto outcome = co_await silent_refresh_locked(app);
    switch (outcome.kind) {
    case SilentRefreshOutcome::Kind::SignedIn:
        // Read without the expiry margin: a new token valid for only 120 s would fail the cached
        // check, yet it is the best there is and is returned.
        co_return held_access_token(app);
    case SilentRefreshOutcome::Kind::NeedsLogin:
        expire_session(app);
        co_return std::optional<std::string>{};
    case SilentRefreshOutcome::Kind::ServerDown:
        break;
    }
    co_return Error(outcome.message);
}

asio::awaitable<void> background_token_refresh(App app, std::chrono::milliseconds period) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(period);
        // The wait comes first, so the first check happens one full period after the start. The
        // next period is counted from the end of a tick's work.
        co_await timer.async_wait(asio::use_awaitable);

        // The session lock lives only in this block. It is a blocking mutex and must not be held
        // across the co_await below, so a snapshot is taken instead.
        bool held = false;
        {
            auto& session = *app.state->session;
            std::lock_guard lock(session.mutex);
            held = session.value.user.has_value() && session.value.access_token.has_value();
        }
        // Without this test a signed-out launcher would reach expire_session through the accessor,
        // bringing its window forward on a tick.
        if (!held) continue;
        if (cached_access_token(app)) continue;

        auto result = co_await fresh_access_token(app);
        if (!result.ok()) {
            log::warn(kLogModule, "background access-token refresh failed; retrying next tick",
                      {{"error", result.error().message()}});
        } else if (result.value()) {
            log::info(kLogModule, "background access-token refresh ok");
        } else {
            // An empty optional is neither a token nor an error: the accessor has already cleared
            // the session and told the page.
            log::warn(kLogModule, "session expired during background refresh");
        }
    }
}

// A failure to send and a failure to read the reply come back through the same result type, so a
// caller can treat them alike.
asio::awaitable<http::ApiResult<nlohmann::json>> post_revoke(App app, std::string token) {
    auto req = http::api_request(*app.http, http::Method::Post, "/api/launcher/revoke");
    req.json(nlohmann::json{{"refresh_token", token}});
    req.keep_to_origin();
    auto sent = req.send();
    auto reply = co_await std::move(sent);
    if (!reply.ok()) co_return http::ApiResult<nlohmann::json>(reply.error());
    co_return http::read_json_response<nlohmann::json>(reply.value());
}

asio::awaitable<void> revoke_refresh_token(App app, std::string token) {
    // The sign-out is complete already: whatever becomes of the request, nothing is told or logged.
    auto call = post_revoke(std::move(app), std::move(token));
    (void)co_await std::move(call);
}

asio::awaitable<void> restore_session_on_boot(App app) {
    constexpr std::string_view module = "velmar_launcher_lib";
    auto outcome = co_await silent_refresh(app);
    switch (outcome.kind) {
    case SilentRefreshOutcome::Kind::SignedIn: {
        // The user is filled whenever the kind is SignedIn, since signed_in is what builds that
        // outcome.
        const WebUser& u = *outcome.user;
        log::info(module, "silent refresh succeeded", {{"account_id", u.id}, {"login", u.login}});
        app.desktop->emit("auth:ready", {{"user", web_user_to_json(u)}});
        co_return;
    }
    case SilentRefreshOutcome::Kind::ServerDown:
        log::warn(module, "silent refresh failed — surfacing server-down", {{"error", outcome.message}});
        app.desktop->emit("auth:server-down", {{"message", outcome.message}, {"source", "silent-refresh"}});
        co_return;
    case SilentRefreshOutcome::Kind::NeedsLogin:
        break;
    }
    // NeedsLogin can arise without a request, because an empty credential store answers at once.
    // The probe therefore decides whether a login page is of use or the website is out of reach.
    auto call = http::get_json(*app.http, "/api/launcher/min-version");
    auto probe = co_await std::move(call);
    if (probe.ok()) {
        log::info(module, "no stored refresh token + website reachable — showing login");
        app.desktop->emit("auth:needs-login", nlohmann::json::object());
    } else {
        const std::string message = probe.error().display();
        log::warn(module, "boot health probe failed — surfacing server-down", {{"error", message}});
        app.desktop->emit("auth:server-down", {{"message", message}, {"source", "health-probe"}});
    }
}

}  // namespace velmar::auth
