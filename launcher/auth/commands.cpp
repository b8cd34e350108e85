/*
 * Answers the page's sign-in commands from the session in memory and the stored refresh token, and
 * forwards website reads. Session fields are copied or changed under the session mutex, which is
 * released before any wait or network call. Sign-out also holds the refresh lock, taken before the
 * session mutex. Results go back as JSON, except for the silent refresh, which reports through
 * desktop events.
 */
#include "launcher/auth/commands.hpp"

#include <mutex>
#include <optional>

#include "common/text.hpp"
#include "launcher/auth/cdn_token_cache.hpp"
#include "launcher/auth/expiry.hpp"
#include "launcher/auth/login.hpp"
#include "launcher/auth/records.hpp"
#include "launcher/auth/refresh.hpp"
#include "launcher/auth/session.hpp"
#include "launcher/http/client.hpp"
#include "launcher/logging/log.hpp"
#include "launcher/runtime/runtime.hpp"
#include "launcher/state/app_state.hpp"

namespace velmar::auth {

namespace {

constexpr std::string_view kCommandsModule = "velmar_launcher_lib::commands";

// "scheme://authority" in lower case, with the scheme's default port made explicit; none when the
// text is not an absolute http(s) URL.
std::optional<std::string> url_origin(const std::string& url) {
    auto sep = url.find("://");
    if (sep == std::string::npos) return std::nullopt;
    const std::string scheme = ascii_lower(url.substr(0, sep));
    if (scheme != "http" && scheme != "https") return std::nullopt;
    auto rest = url.substr(sep + 3);
    // A backslash ends the authority too, because browsers and other URL parsers may read it as a
    // slash in http URLs.
    auto end = rest.find_first_of("/?#\\");
    std::string authority = rest.substr(0, end);
    if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
    authority = ascii_lower(authority);
    if (authority.empty()) return std::nullopt;
    bool has_port = false;
    // A colon with a "]" after it belongs to an IPv6 address: "[::1]" has no port and gets the
    // default one, while "[::1]:8080" keeps its own.
    if (auto colon = authority.rfind(':'); colon != std::string::npos && authority.find(']', colon) == std::string::npos)
        has_port = true;
    if (!has_port) authority += scheme == "https" ? ":443" : ":80";
    return scheme + "://" + authority;
}

}  // namespace

bool same_origin_as_base(const std::string& url, const std::string& base) {
    auto a = url_origin(url);
    auto b = url_origin(base);
    // Two URLs without a readable origin do not match, so a malformed base never lets a token
    // through.
    return a && b && *a == *b;
}

nlohmann::ordered_json auth_status(const App& app) {
    // Copy the session, then consult the credential store without holding the session lock.
    std::optional<std::string> token;
    std::optional<std::int64_t> expires;
    std::optional<WebUser> user;
    {
        auto& session = *app.state->session;
        std::lock_guard lock(session.mutex);
        token = session.value.access_token;
        expires = session.value.access_expires_at;
        user = session.value.user;
    }
    const auto now = static_cast<std::int64_t>(unix_now());
    bool signed_in = false;
    // A token that expires in this very second is already expired: with both times at 1000 the
    // test fails. The credential store is then read only if a user is known.
    if (token && expires && *expires > now) signed_in = true;
    else if (user) signed_in = read_stored_refresh_token(app).has_value();

    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["signed_in"] = signed_in;
    out["user"] = user ? web_user_to_json(*user) : nlohmann::ordered_json(nullptr);
    return out;
}

Result<nlohmann::ordered_json> auth_start_login(const App& app) {
    auto url = VELMAR_TRY(start_login(app));
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["auth_url"] = url;
    return out;
}

asio::awaitable<void> auth_logout(App app) {
    log::info(kCommandsModule, "auth_logout invoked");
    std::optional<std::string> token;
    {
        // A refresh in flight finishes before the session is cleared, so it cannot store a new
        // session after the user signed out; a sign-in whose exchange is under way sees the count
        // change and drops its session.
        auto guard = co_await auth_services(app).refresh_lock.lock();
        // The token is read before it is deleted below, since revoking it still needs its text.
        auto stored = auth_services(app).credentials->read();
        if (stored.ok()) token = std::move(stored).value();
        else log::warn(kCommandsModule, "the stored refresh token could not be read; it is not revoked", {{"error", stored.error().message()}});
        {
            auto& session = *app.state->session;
            std::lock_guard lock(session.mutex);
            session.value.access_token.reset();
            session.value.access_expires_at.reset();
            session.value.user.reset();
            session.value.pending_state.reset();
            // The count rises under the same lock that clears the session, so code holding that
            // lock sees both changes or neither.
            ++auth_services(app).sign_outs;
        }
        delete_stored_refresh_token(app);
        clear_cdn_token_cache();
    }
    // The revocation runs as its own task after the refresh lock is released, so sign-out does not
    // wait for the website.
    if (token) app.runtime->spawn(revoke_refresh_token(app, std::move(*token)));
    else log::info(kCommandsModule, "no stored refresh token to revoke");
}

asio::awaitable<void> auth_retry_silent_refresh(App app) {
    log::info(kCommandsModule, "auth_retry_silent_refresh invoked");
    auto outcome = co_await silent_refresh(app);
    switch (outcome.kind) {
    case SilentRefreshOutcome::Kind::SignedIn:
        // This outcome has to carry a user, which is dereferenced without a check.
        app.desktop->emit("auth:ready", {{"user", web_user_to_json(*outcome.user)}});
        break;
    case SilentRefreshOutcome::Kind::NeedsLogin:
        app.desktop->emit("auth:needs-login", nlohmann::json::object());
        break;
    case SilentRefreshOutcome::Kind::ServerDown:
        log::warn(kCommandsModule, "retry silent_refresh failed", {{"error", outcome.message}});
        app.desktop->emit("auth:server-down", {{"message", outcome.message}, {"retry", true}});
        break;
    }
}

asio::awaitable<Result<nlohmann::ordered_json>> auth_me(App app) {
    // The token is copied out before the request, so a sign-out during the wait does not change
    // the call already made.
    auto token = held_access_token(app);
    if (!token) co_return Error("not signed in");
    // Named, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
    auto call = http::get_json<nlohmann::ordered_json>(*app.http, "/api/launcher/me", *token);
    auto reply = co_await std::move(call);
    co_return std::move(reply).to_result();
}

asio::awaitable<Result<nlohmann::ordered_json>> api_get(App app, std::string path, bool require_auth) {
    std::optional<std::string> token;
    if (require_auth) {
        token = held_access_token(app);
        // The token is for the website only: never attach it to a URL that points elsewhere.
        const std::string base = http::website_base();
        // The joined URL is checked, not the path alone, as the path comes from the caller. On a
        // mismatch the request still goes out, but without the token, just as when nobody is
        // signed in.
        if (token && !same_origin_as_base(http::join_url(base, path), base)) token.reset();
    }
    auto call = http::get_json<nlohmann::ordered_json>(*app.http, path, token);
    auto reply = co_await std::move(call);
    co_return std::move(reply).to_result();
}

}  // namespace velmar::auth
