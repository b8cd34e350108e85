#pragma once
// Browser sign-in: the state value, the sign-in address, and the task that serves the browser's
// one callback on a loopback port, exchanges the code and stores the session.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "launcher/auth/loopback_server.hpp"
#include "launcher/dispatch/app.hpp"

namespace velmar::auth {

// 32 random bytes in URL-safe base64 without padding: 43 characters.
std::string new_login_state();

// "{base}/launcher-auth?state={state}&port={port}" with the website base unchanged.
std::string login_url(std::string_view state, std::uint16_t port);

struct CallbackQuery {
    std::string code;
    std::string state;
};
// `code` and `state` from the request target's query; errors "missing code", "missing state",
// "empty code or state".
Result<CallbackQuery> parse_callback_query(std::string_view target);

struct PageResponse {
    int status = 200;
    std::string content_type;
    std::string body;
};
PageResponse login_error_page(int status, std::string_view message);
PageResponse login_success_page(std::string_view nickname);

// Timing of an attempt: 300 s deadline, 250 ms per receive.
struct LoginFlowTiming {
    std::chrono::milliseconds deadline{300'000};
    std::chrono::milliseconds receive_timeout{250};
};
// Tests shorten the deadline.
void set_login_flow_timing(LoginFlowTiming timing);

// Serves one sign-in attempt on the listener, as a task on the runtime, and returns at once.
// `state` is the value the command stored as pending: the attempt clears the pending state only
// while it is still its own. Starting an attempt closes the listener of the one before it.
void loopback_login_flow(App app, LoopbackListener listener, std::string state);

// The `auth_start_login` command body: listener, state, pending state, task; the sign-in address.
Result<std::string> start_login(const App& app);

}  // namespace velmar::auth
