/*
 * Points a test application at a loopback website and gives it a session and credential store that
 * tests can set and inspect. The session is shared with running tasks, so it is reached under its
 * mutex; the reply and time builders supply what the site sends back.
 */
#include "tests/support/auth_fixtures.hpp"

#include <ctime>

#include "launcher/auth/expiry.hpp"
#include "launcher/auth/session.hpp"
#include "launcher/logging/log.hpp"

namespace velmar::testing {

// `site` is declared before `base_env_`, so its address exists when the variable is set, and the
// variable is restored before the site goes.
AuthApp::AuthApp() : base_env_("VELMAR_WEBSITE_BASE", site.base()) {
    app.state = std::make_shared<AppState>(nullptr);
    // The services share `store` with the fixture, which is how `stored_token` sees what they
    // saved.
    app.services.auth = std::make_shared<auth::AuthServices>(store);
}

// The tasks may still talk to the site: they end before it goes.
AuthApp::~AuthApp() { runtime.join(); }

void AuthApp::set_session(std::string token, std::int64_t expires_at, WebUser user) {
    auto& s = *app.state->session;
    std::lock_guard lock(s.mutex);
    s.value.access_token = std::move(token);
    s.value.access_expires_at = expires_at;
    s.value.user = std::move(user);
}

// Returns a copy made under the lock, so later changes do not show in it.
AuthSession AuthApp::session() const {
    auto& s = *app.state->session;
    std::lock_guard lock(s.mutex);
    return s.value;
}

std::optional<std::string> AuthApp::stored_token() const {
    auto r = store->read();
    // A failed read and an empty store both give no token.
    return r.ok() ? r.value() : std::nullopt;
}

std::string bundle_json(const std::string& access, const std::string& refresh, const std::string& expires_at,
                        std::int64_t id, const std::string& nickname) {
    nlohmann::ordered_json j;
    j["accessToken"] = access;
    j["refreshToken"] = refresh;
    j["accessExpiresAt"] = expires_at;
    j["user"] = {{"id", id}, {"login", "nia"}, {"nickname", nickname}, {"role", 1}, {"betaAccess", true}};
    return j.dump();
}

std::string rfc3339_in(std::int64_t seconds) {
    // Negative seconds give a time in the past, for a token that has already expired.
    std::time_t t = static_cast<std::time_t>(auth::unix_now()) + seconds;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

}  // namespace velmar::testing
