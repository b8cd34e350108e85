/*
 * Runs a browser sign-in from the pending state value to the stored session. start_login binds a
 * loopback port, records a random state as pending and returns the address carrying both, while
 * loopback_login_flow supersedes the previous attempt and spawns the new one on its own strand.
 * There serve polls the loopback server until a request, the deadline, a listener error or a newer
 * attempt ends the wait. handle_callback checks the state, exchanges the code and stores the
 * session under the refresh lock. The outcome reaches the browser as a page and the desktop as an
 * event. Session data, the current attempt and each attempt's descriptor have separate mutexes.
 */
#include "launcher/auth/login.hpp"

#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>
#include <sodium.h>

#include "common/text.hpp"
#include "launcher/auth/records.hpp"
#include "launcher/auth/refresh.hpp"
#include "launcher/auth/session.hpp"
#include "launcher/auth/website.hpp"
#include "launcher/config/context.hpp"
#include "launcher/http/client.hpp"
#include "launcher/logging/log.hpp"
#include "launcher/runtime/runtime.hpp"
#include "launcher/state/app_state.hpp"

namespace velmar::auth {

// ---- pieces ----------------------------------------------------------------------------------

std::string new_login_state() {
    // sodium_init returns 1 when the library is already initialised, so only a negative result is
    // a failure and repeated calls are fine.
    if (sodium_init() < 0) std::abort();  // no secure random source: nothing safe to fall back to
    unsigned char bytes[32];
    randombytes_buf(bytes, sizeof bytes);
    // The macro's length includes the terminating NUL: 43 characters plus one make 44 bytes, which
    // lets the string be built from the bare pointer below.
    char out[sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
    sodium_bin2base64(out, sizeof out, bytes, sizeof bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    return std::string(out);
}

// The port travels in the address because the system picks a new one per attempt, and the website
// needs it to send the browser back here.
std::string login_url(std::string_view state, std::uint16_t port) {
    return fmt::format("{}/launcher-auth?state={}&port={}", http::website_base(), percent_encode(state), port);
}

namespace {

// Runs on a value already cut out of the query, so an encoded %26 or %3D becomes part of the value
// instead of splitting it. Percent-decoding comes first because the UTF-8 step must see the final
// bytes.
std::string decode_query_value(std::string_view v) { return utf8_lossy(percent_decode(v, PercentPlus::space)); }

}  // namespace

Result<CallbackQuery> parse_callback_query(std::string_view target) {
    std::string_view query;
    // A target without '?' leaves the query empty; the loop is then skipped and the result is
    // "missing code".
    if (auto q = target.find('?'); q != std::string_view::npos) query = target.substr(q + 1);
    std::optional<std::string> code, state;
    while (!query.empty()) {
        auto amp = query.find('&');
        // Without another '&', amp is npos and the piece is the whole remainder; the next line
        // then empties the query, which ends the loop.
        std::string_view piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (piece.empty()) continue;
        // A key without '=' gets an empty value, so "code&state=s" ends in "empty code or state"
        // and not in "missing code".
        auto eq = piece.find('=');
        std::string_view key = piece.substr(0, eq);
        std::string_view value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
        // Keys are compared undecoded, other keys are ignored, and a repeated key overwrites the
        // earlier one: "code=a&state=s&code=b" gives code "b".
        if (key == "code") code = decode_query_value(value);
        else if (key == "state") state = decode_query_value(value);
    }
    if (!code) return Error("missing code");
    if (!state) return Error("missing state");
    if (code->empty() || state->empty()) return Error("empty code or state");
    return CallbackQuery{std::move(*code), std::move(*state)};
}

// The message is escaped before it enters the markup, so callers pass plain text.
PageResponse login_error_page(int status, std::string_view message) {
    std::string body =
        "<!doctype html><html lang=\"fr\"><meta charset=\"utf-8\"><title>Erreur</title>"
        "<body style=\"font-family:-apple-system,sans-serif;padding:2rem;background:#0b0d14;color:#f3efe2\">"
        "<h1>Connexion échouée</h1><p>" +
        html_escape(message) + "</p></body></html>";
    return {status, "text/html; charset=utf-8", std::move(body)};
}

// The nickname comes from the account, so it is escaped like the error text; the rest of the page
// is fixed apart from the product name.
PageResponse login_success_page(std::string_view nickname) {
    std::string body = R"(<!doctype html>
<html lang="fr">
<head>
<meta charset="utf-8">
<title>Connecté à )" + std::string(config::kProductName) + R"(</title>
<meta name="viewport" content="width=device-width,initial-scale=1">
<style>
:root{color-scheme:dark;font-family:-apple-system,"Segoe UI",system-ui,sans-serif}
body{margin:0;min-height:100vh;display:grid;place-items:center;background:radial-gradient(circle at 30% 20%, #1a1f2e, #0b0d14);color:#f3efe2}
.card{background:rgba(255,255,255,0.04);border:1px solid rgba(255,255,255,0.08);border-radius:14px;padding:2.5rem 3rem;text-align:center;max-width:26rem}
h1{margin:0 0 0.5rem;font-weight:600}
p{margin:0.4rem 0;opacity:0.8}
.check{width:56px;height:56px;margin:0 auto 1rem;border-radius:50%;background:#4ade80;display:grid;place-items:center;color:#052e16;font-size:28px;font-weight:700}
</style>
</head>
<body>
<div class="card">
<div class="check">✓</div>
<h1>Bienvenue, )" + html_escape(nickname) + R"(</h1>
<p>La connexion au launcher est terminée.</p>
<p>Tu peux fermer cet onglet et revenir au launcher.</p>
</div>
<script>setTimeout(function(){ window.close(); }, 1500);</script>
</body>
</html>
)";
    return {200, "text/html; charset=utf-8", std::move(body)};
}

// ---- attempts --------------------------------------------------------------------------------

// One sign-in attempt. A newer attempt marks it superseded and shuts its listener, so a stale
// browser tab can no longer reach it and it cannot touch the newer attempt's state.
struct LoginAttempt {
    // Guards the two fields below, which the attempt's strand and the thread starting a newer
    // attempt both use.
    std::mutex m;
    // A borrowed number, not ownership: the listener or its server closes the socket. -1 means
    // there is nothing left to shut down.
    int listen_fd = -1;
    bool superseded = false;

    bool is_superseded() {
        std::lock_guard lock(m);
        return superseded;
    }
};

namespace {

constexpr std::string_view kCommandsModule = "velmar_launcher_lib::commands";
constexpr std::string_view kSignedOutPage =
    "La connexion n'a pas abouti : tu t'es déconnecté du launcher entre-temps. Réessaie depuis le launcher.";

// Compares before clearing because a newer attempt may have stored its own state by now; that one
// must survive the end of this attempt.
void clear_pending_if_own(const App& app, const std::string& state) {
    auto& session = *app.state->session;
    std::lock_guard lock(session.mutex);
    if (session.value.pending_state && *session.value.pending_state == state) session.value.pending_state.reset();
}

// Superseded is kept apart from Failed so that a replaced attempt ends without reporting an error.
enum class Ending { SignedIn, Failed, Superseded };

struct Served {
    Ending ending;
    std::string error;  // Failed: for the page and the log alike
};

// Handles the one request; the request is released (500 when unanswered) on return.
asio::awaitable<Result<WebUser>> handle_callback(const App& app, CallbackRequest req) {
    const std::string method = req.method();
    const std::string target = req.target();
    // Any request handed to this function settles the attempt, so a refused method ends the
    // sign-in as well as getting its 404.
    if (method != "GET") {
        co_await req.respond(404, "text/plain; charset=UTF-8", "Not found");
        co_return Error("non-GET callback");
    }
    auto query = parse_callback_query(target);
    // Returning without respond is deliberate here and in the later error returns: destroying the
    // request sends the 500.
    if (!query.ok()) co_return std::move(query).error();

    auto& auth = auth_services(app);
    // The refusal is chosen under the session mutex but sent after it is released, since a
    // std::mutex must not stay locked across a co_await.
    std::optional<PageResponse> refusal;
    std::string refusal_error;
    std::uint64_t sign_outs = 0;
    {
        auto& session = *app.state->session;
        std::lock_guard lock(session.mutex);
        // Taken in the same locked section as the state check, so a sign-out that follows the
        // check shows up as a changed count after the exchange.
        sign_outs = auth.sign_outs;
        if (!session.value.pending_state) {
            refusal = login_error_page(400, "Aucune connexion en cours. Réessaie depuis le launcher.");
            refusal_error = "no pending state";
        } else if (*session.value.pending_state != query.value().state) {
            refusal = login_error_page(400, "État non vérifié. Réessaie la connexion depuis le launcher.");
            refusal_error = "state mismatch";
        }
    }
    if (refusal) {
        co_await req.respond(refusal->status, refusal->content_type, refusal->body);
        co_return Error(refusal_error);
    }

    nlohmann::json body = {{"code", query.value().code}, {"state", query.value().state}};
    auto exchange = post_for_token_bundle(*app.http, "/api/launcher/exchange", std::move(body));
    auto bundle = co_await std::move(exchange);
    if (!bundle.ok()) co_return Error("exchange failed: " + bundle.error().display());

    // A sign-out since the state was checked wins: what the exchange gave is dropped, and its refresh
    // token revoked. The sign-out holds the refresh lock while it clears the session, so the count
    // read under it cannot change before the session is stored.
    auto guard = co_await auth.refresh_lock.lock();
    if (auth.sign_outs != sign_outs) {
        // Released before the page is written, because a slow browser could otherwise hold up
        // token refreshes and sign-outs for the whole write time.
        guard.release();
        log::info(kLogModule, "sign-in dropped: the player signed out during the exchange");
        // Spawned separately, so the browser's answer does not wait for the revocation.
        app.runtime->spawn(revoke_refresh_token(app, bundle.value().refresh_token));
        auto page = login_error_page(400, kSignedOutPage);
        co_await req.respond(page.status, page.content_type, page.body);
        co_return Error("signed out during the sign-in");
    }
    auto user = store_session(app, bundle.value());
    guard.release();
    if (!user.ok()) co_return std::move(user).error();

    // Reached only once the session is stored, so the browser is never told of a success that was
    // not saved.
    auto page = login_success_page(user.value().nickname);
    co_await req.respond(page.status, page.content_type, page.body);
    co_return std::move(user).value();
}

// The parameters are taken by value because the caller returns while this coroutine is still
// running; references would dangle.
asio::awaitable<Served> serve(App app, LoopbackListener listener, std::string state, std::shared_ptr<LoginAttempt> attempt) {
    auto executor = co_await asio::this_coro::executor;
    auto built = LoopbackServer::build(std::move(listener), executor);
    if (!built.ok()) {
        // No server took the socket over, so the number is cleared and a newer attempt has nothing
        // to shut down.
        std::lock_guard lock(attempt->m);
        attempt->listen_fd = -1;
        const std::string error = "loopback server build failed: " + built.error().message();
        co_return Served{Ending::Failed, error};
    }
    auto server = std::move(built).value();
    const LoginFlowTiming timing = auth_services(app).timing;
    // Checked between receives, so the attempt can overrun by about one receive timeout, and a
    // callback already being handled is not cut off. With the default 300 s and 250 ms, a silent
    // attempt makes about 1200 receives.
    const auto deadline = std::chrono::steady_clock::now() + timing.deadline;

    std::optional<Result<WebUser>> result;
    bool superseded = false;
    while (!result) {
        if (attempt->is_superseded()) {
            superseded = true;
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            result = Result<WebUser>(Error("login timed out"));
            break;
        }
        auto got = co_await server->next_request(timing.receive_timeout);
        if (!got.ok()) {
            // A newer attempt shuts the listening socket down, which surfaces here as a receive
            // error. The flag is read again so that this counts as superseded and not as a
            // failure.
            if (attempt->is_superseded()) {
                superseded = true;
                break;
            }
            result = Result<WebUser>(Error("loopback recv error: " + got.error().message()));
            break;
        }
        // An empty optional means the receive timed out; the loop goes round to check the flag and
        // the deadline again.
        if (got.value()) {
            CallbackRequest request = std::move(*got.value());
            auto handled = co_await handle_callback(app, std::move(request));
            result = std::move(handled);
        }
    }

    // Clearing the number and closing the socket happen under one lock. Otherwise a newer attempt
    // could call shutdown on a number the system has already given to another socket.
    auto close_server = [&] {
        std::lock_guard lock(attempt->m);
        attempt->listen_fd = -1;
        server->close();
    };

    if (superseded) {
        close_server();
        clear_pending_if_own(app, state);
        log::info(kLogModule, "sign-in attempt superseded by a newer one — closing its listener");
        co_return Served{Ending::Superseded, {}};
    }

    // The state is spent whatever the outcome, and it is cleared before the desktop hears of it,
    // so a retry prompted by the event starts with no leftover state.
    clear_pending_if_own(app, state);
    Served out;
    if (result->ok()) {
        const WebUser& user = result->value();
        log::info(kLogModule, "auth complete", {{"account_id", user.id}});
        app.desktop->window_unminimize();
        app.desktop->window_show();
        app.desktop->window_focus();
        app.desktop->emit("auth:ready", {{"user", web_user_to_json(user)}});
        out = {Ending::SignedIn, {}};
    } else {
        const std::string message = result->error().message();
        log::warn(kLogModule, "auth flow ended with error", {{"error", message}});
        // A failure of an attempt the player has already replaced is not shown to the page.
        if (!attempt->is_superseded()) app.desktop->emit("auth:error", {{"message", message}});
        out = {Ending::Failed, message};
    }
    close_server();
    co_return out;
}

asio::awaitable<void> run_attempt(App app, LoopbackListener listener, std::string state, std::shared_ptr<LoginAttempt> attempt) {
    Served served = co_await serve(app, std::move(listener), state, attempt);
    if (served.ending == Ending::Failed) {
        log::warn(kLogModule, "loopback flow ended with error", {{"error", served.error}});
        if (!attempt->is_superseded()) app.desktop->emit("auth:error", {{"message", served.error}});
        // Needed when the server could not be built, because serve then returns before its own
        // clearing; after other failures this finds nothing of its own.
        clear_pending_if_own(app, state);
    }
    auto& auth = auth_services(app);
    std::lock_guard lock(auth.attempt_mutex);
    // A newer attempt may already occupy the slot, and resetting it then would leave that attempt
    // impossible to supersede.
    if (auth.attempt == attempt) auth.attempt.reset();
}

}  // namespace

void loopback_login_flow(App app, LoopbackListener listener, std::string state) {
    auto attempt = std::make_shared<LoginAttempt>();
    // Read before the listener is moved into the coroutine, after which it no longer holds the
    // descriptor.
    attempt->listen_fd = listener.fd();
    {
        auto& auth = auth_services(app);
        std::lock_guard lock(auth.attempt_mutex);
        if (auto& prev = auth.attempt) {
            // Lock order is attempt_mutex first, then the attempt's own mutex; code that needs
            // both must keep it to avoid a deadlock.
            std::lock_guard plock(prev->m);
            prev->superseded = true;
            // Refuses new connections at once; its thread closes the socket.
            if (prev->listen_fd >= 0) ::shutdown(prev->listen_fd, SHUT_RDWR);
        }
        auth.attempt = attempt;
    }
    // The attempt, its server and every connection to it run on one strand of the runtime: waiting
    // holds no thread, and no connection can hold up another.
    auto strand = asio::make_strand(app.runtime->executor());
    // Detached: nobody waits for the attempt, so its result leaves through desktop events and the
    // stored session.
    asio::co_spawn(strand, run_attempt(std::move(app), std::move(listener), std::move(state), std::move(attempt)),
                   asio::detached);
}

Result<std::string> start_login(const App& app) {
    log::info(kCommandsModule, "auth_start_login invoked");
    // Bound first because the address needs the port, and listening already, so a browser that is
    // quick to return queues in the backlog.
    auto listener = VELMAR_TRY(bind_loopback_listener());
    std::string state = new_login_state();
    std::string url = login_url(state, listener.port());
    {
        auto& session = *app.state->session;
        std::lock_guard lock(session.mutex);
        // Stored before the attempt starts; a callback handled earlier would be refused with "no
        // pending state". It replaces the state of any earlier attempt, whose callback then no
        // longer matches.
        session.value.pending_state = state;
    }
    loopback_login_flow(app, std::move(listener), std::move(state));
    return url;
}

}  // namespace velmar::auth
