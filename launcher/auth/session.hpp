#pragma once
// The session store: the refresh token in the credential store, the access token, its expiry and
// the user in AppState's session record.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "launcher/auth/records.hpp"
#include "launcher/dispatch/app.hpp"
#include "launcher/platform/credentials.hpp"

namespace velmar::auth {

inline constexpr std::string_view kLogModule = "velmar_launcher_lib::auth";
inline constexpr const char* kCredentialService = "com.velmar.launcher";
inline constexpr const char* kCredentialAccount = "refresh-token";

// The process's credential store for the refresh token. Defaults to the Secret Service entry
// (service "com.velmar.launcher", account "refresh-token"); the harness and tests install another.
std::shared_ptr<platform::CredentialStore> credential_store();
void set_credential_store(std::shared_ptr<platform::CredentialStore> store);

// The stored refresh token; none when there is none or the store cannot be read.
std::optional<std::string> read_stored_refresh_token();
// Deletes the entry; failures are ignored.
void delete_stored_refresh_token();
// Deletes the entry only while it still holds `token`, so a refresh that was refused cannot remove
// a token that a concurrent sign-in or refresh has just written.
void delete_stored_refresh_token_if(const std::string& token);

// Writes the refresh token first ("keychain write failed: {}"), then the access token, its expiry and
// the user into the session. Returns a copy of the user.
Result<WebUser> store_session(const App& app, const TokenBundle& bundle);

// The held access token while more than 300 s of validity remain.
std::optional<std::string> cached_access_token(const App& app);

// Clears the session, brings the main window forward and emits "auth:needs-login" {reason}.
void expire_session(const App& app);

// The held access token as is (no expiry check).
std::optional<std::string> held_access_token(const App& app);

}  // namespace velmar::auth
