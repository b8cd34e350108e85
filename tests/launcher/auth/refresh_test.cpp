/*
 * Exercises the life of a session after sign-in: handing out an access token, renewing it with the
 * stored refresh token, renewing it in the background, signing out, and retrying on request. A
 * local website plays the token endpoints, while the session, credential store, desktop events and
 * log lines show the effects. A renewal ends in one of three ways: new tokens are stored, the
 * refresh token is refused and the session expires, or a failure leaves the session and the stored
 * token untouched. Several tests hold back the website's answer so that operations overlap in a
 * known order.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include <asio/io_context.hpp>

#include "launcher/auth/commands.hpp"
#include "launcher/auth/expiry.hpp"
#include "launcher/auth/refresh.hpp"
#include "launcher/auth/session.hpp"
#include "tests/support/auth_fixtures.hpp"

namespace velmar::auth {
namespace {

using testing::AuthApp;
using testing::bundle_json;
using testing::LogCapture;
using testing::rfc3339_in;

const WebUser kUser{42, "nia", "Nia", 1, true};

// Signed seconds, so expiries in the past can be written as now() - 10.
std::int64_t now() { return static_cast<std::int64_t>(unix_now()); }

// Base of the other fixtures here. A test usually sets up three things by hand: the stored refresh
// token, the website's answer and the session's expiry.
class Refresh : public ::testing::Test {
protected:
    AuthApp t;
    LogCapture logs;

    // The refresh endpoint answers a new bundle valid for an hour.
    void refresh_succeeds(std::chrono::milliseconds delay = {}) {
        // The delay is captured by value because the handler runs after this function has
        // returned.
        t.site.on("POST", "/api/launcher/refresh", [delay](const httplib::Request&, httplib::Response& res) {
            if (delay.count()) std::this_thread::sleep_for(delay);
            res.set_content(bundle_json("A2", "R2", rfc3339_in(3600)), "application/json");
        });
    }
    // There are three outcomes to tell apart: an error when the renewal failed, an empty optional
    // when the user has to sign in again, and otherwise a usable token.
    Result<std::optional<std::string>> fresh() { return t.run(fresh_access_token(t.app)); }
};

TEST_F(Refresh, HandsOutATokenWithMoreThan300SecondsLeft) {
    ASSERT_TRUE(t.store->write("R1").ok());
    refresh_succeeds();

    // One second above the limit: the current token is handed out and the website hears nothing.
    t.set_session("A1", now() + 301, kUser);
    auto r = fresh();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r.value(), "A1");
    EXPECT_TRUE(t.site.requests().empty());

    // Exactly 300 seconds left already counts as stale, so this call renews and returns A2.
    t.set_session("A1", now() + 300, kUser);
    r = fresh();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r.value(), "A2");
    auto sent = t.site.requests_to("/api/launcher/refresh");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(sent[0].body), nlohmann::json({{"refresh_token", "R1"}}));
    // The refresh token in the body is the only credential sent; the old access token is not
    // attached.
    EXPECT_FALSE(sent[0].header("Authorization").has_value());
    // The website replaced the refresh token, and the store must follow, or the next renewal would
    // send the old one.
    EXPECT_EQ(t.stored_token(), "R2");
    // The new token lasts 3600 seconds; the margin of 100 absorbs the time the test itself takes.
    EXPECT_GT(*t.session().access_expires_at, now() + 3500);
}

TEST_F(Refresh, TwoStaleCallersCauseOneRequest) {
    ASSERT_TRUE(t.store->write("R1").ok());
    // The delay keeps the first renewal under way while the second caller arrives. That caller has
    // to wait and then look at the session again, where it finds A2 instead of sending its own
    // request.
    refresh_succeeds(std::chrono::milliseconds(300));
    t.set_session("old", now() - 10, kUser);

    auto a = t.start(fresh_access_token(t.app));
    auto b = t.start(fresh_access_token(t.app));
    auto ra = a.get();
    auto rb = b.get();
    ASSERT_TRUE(ra.ok() && rb.ok());
    EXPECT_EQ(*ra.value(), "A2");
    EXPECT_EQ(*rb.value(), "A2");
    EXPECT_EQ(t.site.requests_to("/api/launcher/refresh").size(), 1u);
}

TEST_F(Refresh, NoStoredTokenExpiresTheSession) {
    t.set_session("old", now() - 10, kUser);
    auto r = fresh();
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r.value().has_value());
    // Without a refresh token there is nothing to send, so the session expires without asking the
    // website.
    EXPECT_TRUE(t.site.requests().empty());
    auto s = t.session();
    EXPECT_FALSE(s.access_token || s.access_expires_at || s.user);
    // The order matters here: the window is restored, shown and focused before the event asks for
    // a login.
    EXPECT_EQ(t.desktop->calls(), (std::vector<std::string>{"window_unminimize", "window_show", "window_focus",
                                                           "event:auth:needs-login"}));
    EXPECT_EQ(t.desktop->events()[0].payload, nlohmann::ordered_json({{"reason", "session-expired"}}));
}

TEST_F(Refresh, RefusedTokenIsDeletedAndTheSessionExpires) {
    ASSERT_TRUE(t.store->write("R1").ok());
    // A 401 is a verdict on the token itself, unlike the failures further down, so the stored
    // token is removed.
    t.site.reply_json("POST", "/api/launcher/refresh", 401, R"({"error":"revoked"})");
    t.set_session("old", now() - 10, kUser);
    auto r = fresh();
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r.value().has_value());
    EXPECT_FALSE(t.stored_token().has_value());
    auto warn = logs.with_message("stored refresh token rejected — clearing keychain");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0]["fields"]["status"], 401);
    EXPECT_EQ(warn[0]["target"], "velmar_launcher_lib::auth");
    ASSERT_EQ(t.desktop->events().size(), 1u);
    EXPECT_EQ(t.desktop->events()[0].name, "auth:needs-login");
}

TEST_F(Refresh, RefusalKeepsATokenWrittenMeanwhile) {
    // A sign-in stores a new refresh token while the refresh of the old one is refused: the new one stays.
    ASSERT_TRUE(t.store->write("R1").ok());
    // The handler holds its own reference to the store and writes to it after R1 was sent but
    // before the refusal arrives.
    auto store = t.store;
    t.site.on("POST", "/api/launcher/refresh", [store](const httplib::Request&, httplib::Response& res) {
        (void)store->write("R-new");
        // A 400 counts as a refusal just like a 401.
        res.status = 400;
        res.set_content("bad", "text/plain");
    });
    auto outcome = t.run(silent_refresh(t.app));
    EXPECT_EQ(outcome.kind, SilentRefreshOutcome::Kind::NeedsLogin);
    // Deleting without checking that the store still holds the refused token would lose the newer
    // sign-in.
    EXPECT_EQ(t.stored_token(), "R-new");
}

// An empty body means that the handler sets no content at all; error is the full message the
// caller should see.
struct FailureCase {
    const char* name;
    int status;
    const char* body;
    const char* content_type;
    const char* error;
};

// Combines the fixture with gtest's parameter interface, since Refresh itself is not
// parameterised.
class RefreshFailure : public Refresh, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(RefreshFailure, LeavesSessionAndTokenAlone) {
    const auto& c = GetParam();
    ASSERT_TRUE(t.store->write("R1").ok());
    // Captures a copy of the case, although c is a reference, so the handler does not depend on
    // this scope.
    t.site.on("POST", "/api/launcher/refresh", [c](const httplib::Request&, httplib::Response& res) {
        res.status = c.status;
        if (*c.body) res.set_content(c.body, c.content_type);
    });
    // Taken once, so the later comparison is exact even if the clock moves on.
    const auto expires = now() - 10;
    t.set_session("old", expires, kUser);
    auto r = fresh();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
    // The website gave no verdict on R1, so it is kept for a later attempt.
    EXPECT_EQ(t.stored_token(), "R1");
    auto s = t.session();
    EXPECT_EQ(s.access_token, "old");
    EXPECT_EQ(s.access_expires_at, expires);
    EXPECT_EQ(s.user, kUser);
    EXPECT_TRUE(t.desktop->events().empty());
    auto err = logs.with_message("silent refresh network error");
    ASSERT_EQ(err.size(), 1u);
    EXPECT_EQ(err[0]["level"], "ERROR");
}

// A success status is not enough: a bundle without a user and an empty 204 both end as "invalid
// JSON response".
INSTANTIATE_TEST_SUITE_P(
    Table, RefreshFailure,
    // The token endpoint's body is not kept, in the page's text as in the log's.
    ::testing::Values(FailureCase{"status500", 500, "boom", "text/plain", "server returned 500: ***redacted***"},
                      FailureCase{"noUser", 200, R"({"accessToken":"A","refreshToken":"R","accessExpiresAt":"x"})",
                                  "application/json", "invalid JSON response"},
                      FailureCase{"noContent", 204, "", "", "invalid JSON response"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Refresh, UnreachableWebsiteIsANetworkError) {
    ASSERT_TRUE(t.store->write("R1").ok());
    // Points the website base at a local port where no server is expected, so the request fails
    // before there is an HTTP status.
    testing::ScopedEnv down("VELMAR_WEBSITE_BASE", "http://127.0.0.1:9");
    auto outcome = t.run(silent_refresh(t.app));
    EXPECT_EQ(outcome.kind, SilentRefreshOutcome::Kind::ServerDown);
    // Only the prefix is fixed; the rest depends on the underlying connection error.
    EXPECT_EQ(outcome.message.rfind("network error: ", 0), 0u) << outcome.message;
    EXPECT_EQ(t.stored_token(), "R1");
}

// A store that refuses writes.
class ReadOnlyStore final : public platform::CredentialStore {
public:
    // Offers a token on each read, so that the renewal gets as far as the write.
    Result<std::optional<std::string>> read() override { return std::optional<std::string>("R1"); }
    Status write(const std::string&) override { return Error("Platform secure storage failure: locked"); }
    Status remove() override { return {}; }
};

TEST_F(Refresh, CredentialWriteFailureKeepsTheOldSession) {
    // Replaces the services before the first call, so the renewal works with the store that
    // refuses writes.
    t.app.services.auth = std::make_shared<AuthServices>(std::make_shared<ReadOnlyStore>());
    refresh_succeeds();
    t.set_session("old", now() - 10, kUser);
    auto r = fresh();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "keychain write failed: Platform secure storage failure: locked");
    // The website had already answered with A2. The session must not take it over when the
    // matching refresh token could not be stored.
    EXPECT_EQ(t.session().access_token, "old");
    EXPECT_EQ(t.session().user, kUser);
}

TEST_F(Refresh, EveryRenewalIsSerialised) {
    // Retry, boot-style silent refreshes and the accessor never have two refresh requests in flight.
    ASSERT_TRUE(t.store->write("R1").ok());
    // Atomic because the handler runs on the website's threads while the test reads the result
    // from its own.
    std::atomic<int> in_flight{0}, most{0};
    t.site.on("POST", "/api/launcher/refresh", [&](const httplib::Request&, httplib::Response& res) {
        int n = ++in_flight;
        most = std::max(most.load(), n);
        // Holding each request for 100 ms gives the other callers time to overlap if nothing kept
        // them apart.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        --in_flight;
        // Answers R1 again, so each later renewal sends the same refresh token.
        res.set_content(bundle_json("A2", "R1", rfc3339_in(3600)), "application/json");
    });
    t.set_session("old", now() - 10, kUser);
    auto a = t.start(silent_refresh(t.app));
    auto b = t.start(auth_retry_silent_refresh(t.app));
    auto c = t.start(fresh_access_token(t.app));
    auto d = t.start(silent_refresh(t.app));
    // All four must finish before the counters go out of scope, because the handler refers to
    // them.
    a.get();
    b.get();
    (void)c.get();
    d.get();
    EXPECT_EQ(most.load(), 1);
    // The two silent refreshes and the retry send one request each. The accessor sends a fourth
    // only if it gets its turn before any of them has renewed the token, hence at least three.
    EXPECT_GE(t.site.requests_to("/api/launcher/refresh").size(), 3u);
}

TEST_F(Refresh, ShortLivedTokensAreRenewedOnEveryCall) {
    ASSERT_TRUE(t.store->write("R1").ok());
    t.site.on("POST", "/api/launcher/refresh", [](const httplib::Request&, httplib::Response& res) {
        // 200 seconds is below the limit of 300, so the new token is stale on arrival. It is still
        // handed out, with one request per call and no loop within a call.
        res.set_content(bundle_json("A2", "R1", rfc3339_in(200)), "application/json");
    });
    for (int i = 0; i < 3; ++i) {
        auto r = fresh();
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(*r.value(), "A2");
    }
    EXPECT_EQ(t.site.requests_to("/api/launcher/refresh").size(), 3u);
}

// The background task runs on an io_context of the test's own, driven from the test's thread one
// step (one handler) at a time. A tick that finds nothing to do is one step, so after a few steps of an
// idle loop some ticks have passed; a refresh a tick would start takes steps of its own and has
// reached the site before they end.
class Background : public Refresh {
protected:
    // Belongs to the derived fixture and is destroyed before t, so the suspended background loop
    // is gone before the app it works on.
    asio::io_context ioc;
    void start_background() {
        // Ticks every 50 ms to keep the tests short. The task is detached because its loop is not
        // awaited by the tests.
        asio::co_spawn(ioc, background_token_refresh(t.app, std::chrono::milliseconds(50)), asio::detached);
    }
    bool run_until(const std::function<bool()>& pred) {
        // Runs at most one handler between two checks of the condition, so the loop stops soon
        // after the condition holds.
        return testing::eventually(pred, std::chrono::seconds(20), [this] { ioc.run_one_for(std::chrono::milliseconds(100)); });
    }
    void run_steps(int steps) {
        // A result of 0 would mean that no handler became ready in 20 seconds, so the background
        // loop has ended or hangs.
        for (int i = 0; i < steps; ++i) ASSERT_EQ(ioc.run_one_for(std::chrono::seconds(20)), 1u) << "step " << i;
    }
};

TEST_F(Background, SendsNothingWhileSignedOut) {
    // A stored token and a willing website leave the missing session as the only reason to send
    // nothing.
    ASSERT_TRUE(t.store->write("R1").ok());
    refresh_succeeds();
    start_background();
    run_steps(6);
    // Signed in with a token about to expire: the next tick's refresh is the first request.
    t.set_session("old", now() + 300, kUser);
    ASSERT_TRUE(run_until([&] { return !logs.with_message("background access-token refresh ok").empty(); }));
    // Counts the whole test, so a request from one of the idle ticks would make it two.
    EXPECT_EQ(t.site.requests().size(), 1u);
}

TEST_F(Background, RenewsAStaleTokenAndStopsAfterExpiry) {
    ASSERT_TRUE(t.store->write("R1").ok());
    refresh_succeeds();
    // Exactly at the limit, so the first check already finds the token stale.
    t.set_session("old", now() + 300, kUser);
    start_background();
    ASSERT_TRUE(run_until([&] { return !logs.with_message("background access-token refresh ok").empty(); }));
    EXPECT_EQ(t.session().access_token, "A2");
    run_steps(5);
    EXPECT_EQ(t.site.requests_to("/api/launcher/refresh").size(), 1u) << "a fresh token is left alone";
    EXPECT_EQ(logs.with_message("background access-token refresh ok").size(), 1u);

    // Refused now: the session expires once, and later checks send nothing.
    t.site.reply_json("POST", "/api/launcher/refresh", 401, "{}");
    // Makes the renewed session stale again, so that the next check meets the refusal.
    t.set_session("old", now() + 100, kUser);
    ASSERT_TRUE(run_until([&] { return !logs.with_message("session expired during background refresh").empty(); }));
    EXPECT_EQ(t.desktop->events().size(), 1u);
    run_steps(5);
    // One accepted and one refused request. Expiry cleared the session, which leaves the later
    // ticks nothing to renew.
    EXPECT_EQ(t.site.requests_to("/api/launcher/refresh").size(), 2u);
    EXPECT_EQ(logs.with_message("session expired during background refresh").size(), 1u);
    EXPECT_EQ(t.desktop->events().size(), 1u);
}

class Logout : public Refresh {};

TEST_F(Logout, ClearsEverythingAndRevokesTheStoredToken) {
    ASSERT_TRUE(t.store->write("R1").ok());
    t.site.reply_json("POST", "/api/launcher/revoke", 200, R"({"ok":true})");
    t.set_session("A1", now() + 3600, kUser);
    {
        // The pending state is set directly under the session's mutex, since set_session takes no
        // such argument.
        auto& s = *t.app.state->session;
        std::lock_guard lock(s.mutex);
        s.value.pending_state = "P";
    }
    t.run(auth_logout(t.app));
    auto s = t.session();
    EXPECT_FALSE(s.access_token || s.access_expires_at || s.user || s.pending_state);
    EXPECT_FALSE(t.stored_token().has_value());
    // Signing out does not wait for the revoke, so the request can be checked only after this
    // join.
    t.runtime.join();  // the revoke task
    auto revoked = t.site.requests_to("/api/launcher/revoke");
    ASSERT_EQ(revoked.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(revoked[0].body), nlohmann::json({{"refresh_token", "R1"}}));
    EXPECT_FALSE(revoked[0].header("Authorization").has_value());
    // A sign-out the user asked for raises no needs-login event, unlike an expired session.
    EXPECT_TRUE(t.desktop->events().empty());
}

// The sign-out is done before the revoke goes out: a revoke that fails leaves no line, and one answered
// with JSON only the reader's DEBUG "api response".
TEST(Revoke, LeavesNoLineOfItsOwn) {
    // An empty website function stands for a site that is down; the loop then points the base at
    // an unused port.
    struct Case {
        const char* label;
        std::function<void(AuthApp&, testing::LoopbackHttp& other)> website;
        std::vector<std::string> lines;  // the messages logged
    } cases[] = {
        {"an error status", [](AuthApp& t, auto&) { t.site.reply_json("POST", "/api/launcher/revoke", 500, "oops"); }, {}},
        {"a success that is not JSON", [](AuthApp& t, auto&) { t.site.reply_json("POST", "/api/launcher/revoke", 200, "<html>"); }, {}},
        {"a redirect to another origin",
         [](AuthApp& t, testing::LoopbackHttp& other) {
             // The other origin would answer happily, so only its empty request list shows that
             // the redirect was not followed. A 307 repeats the method and body, and following it
             // would hand the refresh token to that origin.
             other.reply_json("POST", "/api/launcher/revoke", 200, "{}");
             const std::string away = other.url("/api/launcher/revoke");
             t.site.on("POST", "/api/launcher/revoke",
                       [away](const httplib::Request&, httplib::Response& res) { res.set_redirect(away, 307); });
         },
         {}},
        {"a website that is down", nullptr, {}},
        {"a JSON success", [](AuthApp& t, auto&) { t.site.reply_json("POST", "/api/launcher/revoke", 200, R"({"ok":true})"); },
         {"api response"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        AuthApp t;
        testing::LoopbackHttp other;
        std::optional<testing::ScopedEnv> down;
        if (c.website) c.website(t, other);
        else down.emplace("VELMAR_WEBSITE_BASE", "http://127.0.0.1:" + std::to_string(testing::unused_loopback_port()));
        // Capturing starts after the setup, so only lines logged from the revoke onwards are
        // compared.
        LogCapture logs;
        t.run(revoke_refresh_token(t.app, "R1"));
        std::vector<std::string> logged;
        for (const auto& line : logs.lines()) logged.push_back(line["fields"]["message"]);
        EXPECT_EQ(logged, c.lines);
        EXPECT_TRUE(other.requests().empty());
    }
}

TEST_F(Logout, WithoutAStoredTokenSendsNoRevoke) {
    t.run(auth_logout(t.app));
    // Waits for any task the sign-out may have started, so the empty list below is final.
    t.runtime.join();
    EXPECT_TRUE(t.site.requests().empty());
}

TEST_F(Logout, ARefreshInFlightCannotSignTheUserBackIn) {
    ASSERT_TRUE(t.store->write("R1").ok());
    // The refresh is answered only once the sign-out has begun.
    t.site.stall("POST", "/api/launcher/refresh", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(bundle_json("A2", "R2", rfc3339_in(3600)), "application/json");
    });
    t.site.reply_json("POST", "/api/launcher/revoke", 200, "{}");
    t.set_session("old", now() - 10, kUser);
    auto refreshing = t.start(fresh_access_token(t.app));
    // Without this wait the sign-out could run before the refresh was sent, and the overlap would
    // not be tested.
    ASSERT_TRUE(t.site.wait_stalled(1));  // the refresh request is out
    auto logout = t.start(auth_logout(t.app));
    // The log line marks the start of the sign-out. Only then is the website's answer released, so
    // the new tokens arrive while the user is leaving.
    ASSERT_TRUE(testing::eventually([&] { return !logs.with_message("auth_logout invoked").empty(); }));
    t.site.release_stalled();
    logout.get();
    (void)refreshing.get();
    // The refresh's own result is ignored, as it may end either way; what counts is that neither
    // A2 nor R2 remains afterwards.
    auto s = t.session();
    EXPECT_FALSE(s.access_token || s.user);
    EXPECT_FALSE(t.stored_token().has_value());
}

class Retry : public Refresh {};

// The three parts share one app, so events pile up and each part looks at the next index.
TEST_F(Retry, ReportsEachOutcomeAsAnEvent) {
    // No stored token: needs login, without a probe.
    t.run(auth_retry_silent_refresh(t.app));
    ASSERT_EQ(t.desktop->events().size(), 1u);
    EXPECT_EQ(t.desktop->events()[0].name, "auth:needs-login");
    // The payload is empty here, whereas an expired session gives a reason.
    EXPECT_EQ(t.desktop->events()[0].payload, nlohmann::ordered_json::object());
    EXPECT_TRUE(t.site.requests().empty());

    // Website failing: server-down with retry true, and one warning.
    ASSERT_TRUE(t.store->write("R1").ok());
    // A 503 is no refusal, so R1 stays in the store and the accepted retry below still has a token
    // to send.
    t.site.reply_json("POST", "/api/launcher/refresh", 503, "down");
    t.run(auth_retry_silent_refresh(t.app));
    ASSERT_EQ(t.desktop->events().size(), 2u);
    EXPECT_EQ(t.desktop->events()[1].name, "auth:server-down");
    EXPECT_EQ(t.desktop->events()[1].payload,
              nlohmann::ordered_json({{"message", "server returned 503: ***redacted***"}, {"retry", true}}));
    EXPECT_EQ(logs.with_message("retry silent_refresh failed").size(), 1u);

    // Accepted: ready with the user.
    refresh_succeeds();
    t.run(auth_retry_silent_refresh(t.app));
    ASSERT_EQ(t.desktop->events().size(), 3u);
    EXPECT_EQ(t.desktop->events()[2].name, "auth:ready");
    // Compares text, so the order of the user's keys is checked too.
    EXPECT_EQ(t.desktop->events()[2].payload["user"].dump(),
              R"({"id":42,"login":"nia","nickname":"Nia","role":1,"betaAccess":true})");
}

}  // namespace
}  // namespace velmar::auth
