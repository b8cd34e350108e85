#pragma once
// Bodies of the sign-in commands of the page and of the website read proxy.

#include <string>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "launcher/dispatch/app.hpp"

namespace velmar::auth {

// {signed_in, user}: signed in with an unexpired access token, or with a known user whose
// refresh token is still stored.
nlohmann::ordered_json auth_status(const App& app);

// {auth_url}: starts a browser sign-in attempt.
Result<nlohmann::ordered_json> auth_start_login(const App& app);

// Clears the session and the stored refresh token, then revokes that token in the background.
asio::awaitable<void> auth_logout(App app);

// Repeats the silent refresh; the outcome goes to the page as an event.
asio::awaitable<void> auth_retry_silent_refresh(App app);

// GET "/api/launcher/me" with the held access token; "not signed in" without one.
asio::awaitable<Result<nlohmann::ordered_json>> auth_me(App app);

// GET of a website path; with require_auth the held access token goes along, but only to the
// website's own origin.
asio::awaitable<Result<nlohmann::ordered_json>> api_get(App app, std::string path, bool require_auth);

// Whether the URL has the same scheme, host and port as the website base.
bool same_origin_as_base(const std::string& url, const std::string& base);

}  // namespace velmar::auth
