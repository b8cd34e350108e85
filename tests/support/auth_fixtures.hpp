#pragma once
// Fixtures of the sign-in tests: an application wired to a loopback website, the recording desktop and
// an in-memory credential store.

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "launcher/platform/credentials.hpp"
#include "launcher/state/app_state.hpp"
#include "tests/support/app_fixtures.hpp"
#include "tests/support/foundation_fixtures.hpp"
#include "tests/support/loopback_http.hpp"

namespace velmar::testing {

// An application on a runtime of its own, pointed at a fresh loopback website.
class AuthApp : public AppRig {
public:
    AuthApp();
    ~AuthApp();

    LoopbackHttp site;
    std::shared_ptr<platform::CredentialStore> store = platform::make_memory_credential_store();

    void set_session(std::string token, std::int64_t expires_at, WebUser user);
    AuthSession session() const;
    std::optional<std::string> stored_token() const;

private:
    ScopedEnv base_env_;
};

// A TokenBundle reply body.
std::string bundle_json(const std::string& access, const std::string& refresh, const std::string& expires_at,
                        std::int64_t id = 42, const std::string& nickname = "Nia");
// An RFC 3339 UTC text `seconds` from now.
std::string rfc3339_in(std::int64_t seconds);

}  // namespace velmar::testing
