#pragma once
// What the sign-in area keeps for as long as the launcher runs, held by the App (app.services.auth):
// the credential store of the refresh token, the sign-in attempt in progress with its timing, and the
// locks around the refresh token. The desktop program, the harness and each test make their own.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "launcher/dispatch/app.hpp"
#include "launcher/platform/credentials.hpp"
#include "launcher/runtime/async_mutex.hpp"

namespace velmar::auth {

// Timing of a sign-in attempt: 300 s deadline, 250 ms per receive.
struct LoginFlowTiming {
    std::chrono::milliseconds deadline{300'000};
    std::chrono::milliseconds receive_timeout{250};
};

struct LoginAttempt;  // launcher/auth/login.cpp

class AuthServices {
public:
    explicit AuthServices(std::shared_ptr<platform::CredentialStore> credentials, LoginFlowTiming timing = {})
        : credentials(std::move(credentials)), timing(timing) {}

    // Where the refresh token is kept.
    const std::shared_ptr<platform::CredentialStore> credentials;
    // Set before the first sign-in (tests shorten it).
    LoginFlowTiming timing;
    // The one lock that serialises every renewal of the session, and orders a sign-in's storing of its
    // session against a sign-out.
    AsyncMutex refresh_lock;
    // Sign-outs so far, counted under the session lock: a sign-in that sees the count change across its
    // exchange drops what the exchange gave.
    std::atomic<std::uint64_t> sign_outs{0};
    // Orders writes of the credential entry against its compare-and-delete. A short blocking hold;
    // never taken with the session lock held.
    std::mutex credential_entry;
    // The sign-in attempt in progress: a newer one supersedes it.
    std::mutex attempt_mutex;
    std::shared_ptr<LoginAttempt> attempt;
};

// The App's sign-in services; every App that signs in, refreshes or signs out has them.
inline AuthServices& auth_services(const App& app) { return *app.services.auth; }

}  // namespace velmar::auth
