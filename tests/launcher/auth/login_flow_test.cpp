#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "launcher/auth/commands.hpp"
#include "launcher/auth/login.hpp"
#include "tests/support/auth_fixtures.hpp"

namespace velmar::auth {
namespace {

using testing::AuthApp;
using testing::LogCapture;

struct Started {
    std::string state;
    std::uint16_t port = 0;
};

class LoginFlow : public ::testing::Test {
protected:
    AuthApp t;
    LogCapture logs;

    Started start() {
        auto reply = auth_start_login(t.app);
        EXPECT_TRUE(reply.ok());
        const std::string url = reply.value()["auth_url"];
        const std::string prefix = t.site.base() + "/launcher-auth?state=";
        EXPECT_EQ(url.rfind(prefix, 0), 0u) << url;
        auto amp = url.find("&port=");
        Started s;
        s.state = url.substr(prefix.size(), amp - prefix.size());
        s.port = static_cast<std::uint16_t>(std::stoi(url.substr(amp + 6)));
        EXPECT_EQ(s.state.size(), 43u);
        return s;
    }

    void exchange_succeeds() {
        t.site.reply_json("POST", "/api/launcher/exchange", 200,
                          testing::bundle_json("A1", "R1", testing::rfc3339_in(3600), 42, "<Nia>"));
    }

    std::optional<std::string> pending() const { return t.session().pending_state; }
};

TEST_F(LoginFlow, SignsInThroughTheCallback) {
    exchange_succeeds();
    auto s = start();
    EXPECT_EQ(pending(), s.state);

    httplib::Client browser("127.0.0.1", s.port);
    auto res = browser.Get("/whatever/path?code=abc&state=" + s.state);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(res->body.find("Bienvenue, &lt;Nia&gt;"), std::string::npos);

    ASSERT_TRUE(t.desktop->wait_events(1));
    auto exchanged = t.site.requests_to("/api/launcher/exchange");
    ASSERT_EQ(exchanged.size(), 1u);
    EXPECT_EQ(exchanged[0].body, R"({"code":"abc","state":")" + s.state + R"("})");
    EXPECT_FALSE(exchanged[0].header("Authorization").has_value());

    auto events = t.desktop->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "auth:ready");
    EXPECT_EQ(events[0].payload.dump(),
              R"({"user":{"id":42,"login":"nia","nickname":"<Nia>","role":1,"betaAccess":true}})");
    EXPECT_EQ(t.desktop->calls(),
              (std::vector<std::string>{"window_unminimize", "window_show", "window_focus", "event:auth:ready"}));
    EXPECT_EQ(t.stored_token(), "R1");
    EXPECT_EQ(t.session().access_token, "A1");
    EXPECT_FALSE(pending().has_value());
    auto done = logs.with_message("auth complete");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0]["fields"]["account_id"], 42);

    // One request per attempt: the port is closed afterwards.
    EXPECT_TRUE(testing::eventually([&] { return !testing::port_open(s.port); }));
}

struct CallbackFailure {
    const char* name;
    const char* method;
    const char* query;  // "{S}" stands for the pending state
    int exchange_status;
    int browser_status;
    const char* page_text;  // part of the answer's body ("" for an empty body)
    const char* error;
};

class LoginFailure : public LoginFlow, public ::testing::WithParamInterface<CallbackFailure> {};

TEST_P(LoginFailure, AnswersTheBrowserAndReportsTwice) {
    const auto& c = GetParam();
    t.site.reply_json("POST", "/api/launcher/exchange", c.exchange_status, R"({"error":"nope"})");
    auto s = start();
    std::string query = c.query;
    if (auto at = query.find("{S}"); at != std::string::npos) query.replace(at, 3, s.state);

    httplib::Client browser("127.0.0.1", s.port);
    httplib::Result res = std::string(c.method) == "GET"    ? browser.Get("/cb" + query)
                          : std::string(c.method) == "POST" ? browser.Post("/cb" + query, "x=1", "text/plain")
                                                            : browser.Head("/cb" + query);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.browser_status);
    if (*c.page_text) {
        EXPECT_NE(res->body.find(c.page_text), std::string::npos) << res->body;
    } else {
        EXPECT_EQ(res->body, "");
    }

    ASSERT_TRUE(t.desktop->wait_events(2));
    // Once every task has ended, no third report can come.
    t.runtime.join();
    EXPECT_EQ(t.desktop->events().size(), 2u);
    for (const auto& e : t.desktop->events()) {
        EXPECT_EQ(e.name, "auth:error");
        EXPECT_EQ(e.payload, nlohmann::ordered_json({{"message", c.error}}));
    }
    EXPECT_FALSE(pending().has_value());
    EXPECT_FALSE(t.session().access_token.has_value());
    EXPECT_FALSE(t.stored_token().has_value());
    EXPECT_EQ(logs.with_message("auth flow ended with error").size(), 1u);
    EXPECT_EQ(logs.with_message("loopback flow ended with error").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LoginFailure,
    ::testing::Values(
        CallbackFailure{"post", "POST", "?code=c&state={S}", 200, 404, "Not found", "non-GET callback"},
        CallbackFailure{"head", "HEAD", "?code=c&state={S}", 200, 404, "", "non-GET callback"},
        CallbackFailure{"noQuery", "GET", "", 200, 500, "", "missing code"},
        CallbackFailure{"noState", "GET", "?code=c", 200, 500, "", "missing state"},
        CallbackFailure{"emptyCode", "GET", "?code=&state={S}", 200, 500, "", "empty code or state"},
        CallbackFailure{"wrongState", "GET", "?code=c&state=other", 200, 400,
                        "État non vérifié. Réessaie la connexion depuis le launcher.", "state mismatch"},
        CallbackFailure{"exchangeRefused", "GET", "?code=c&state={S}", 401, 500, "",
                        "exchange failed: server returned 401: ***redacted***"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LoginFlow, SignOutWhileWaitingLeavesNoPendingSignIn) {
    exchange_succeeds();
    auto s = start();
    t.run(auth_logout(t.app));
    httplib::Client browser("127.0.0.1", s.port);
    auto res = browser.Get("/?code=c&state=" + s.state);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_NE(res->body.find("Aucune connexion en cours. Réessaie depuis le launcher."), std::string::npos);
    ASSERT_TRUE(t.desktop->wait_events(2));
    EXPECT_EQ(t.desktop->events()[0].payload["message"], "no pending state");
}

// The browser's callback has come and its exchange is under way when the player signs out: the sign-out
// wins. Nothing of the exchange's reply is kept, its refresh token is revoked, and the browser is told
// the sign-in did not complete.
TEST_F(LoginFlow, SignOutDuringTheExchangeWins) {
    t.site.stall("POST", "/api/launcher/exchange", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(testing::bundle_json("A1", "R1", testing::rfc3339_in(3600), 42, "Nia"), "application/json");
    });
    t.site.reply_json("POST", "/api/launcher/revoke", 200, "{}");
    auto s = start();
    auto browser = std::async(std::launch::async, [port = s.port, state = s.state] {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(60, 0);
        return client.Get("/?code=abc&state=" + state);
    });
    ASSERT_TRUE(t.site.wait_stalled(1)) << "the exchange was not sent";

    t.run(auth_logout(t.app));
    EXPECT_EQ(auth_status(t.app)["signed_in"], false);
    t.site.release_stalled();

    auto res = browser.get();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(res->body.find("<h1>Connexion échouée</h1>"), std::string::npos) << res->body;
    EXPECT_NE(res->body.find("La connexion n&#39;a pas abouti"), std::string::npos) << res->body;

    ASSERT_TRUE(t.desktop->wait_events(2));
    ASSERT_TRUE(testing::eventually([&] { return t.site.requests_to("/api/launcher/revoke").size() == 1; }));
    t.runtime.join();
    for (const auto& e : t.desktop->events()) {
        EXPECT_EQ(e.name, "auth:error");
        EXPECT_EQ(e.payload, nlohmann::ordered_json({{"message", "signed out during the sign-in"}}));
    }
    EXPECT_EQ(t.desktop->events().size(), 2u);
    EXPECT_EQ(auth_status(t.app)["signed_in"], false);
    EXPECT_EQ(auth_status(t.app)["user"], nullptr);
    EXPECT_FALSE(t.stored_token().has_value());
    EXPECT_FALSE(t.session().access_token.has_value());
    EXPECT_FALSE(t.session().user.has_value());
    EXPECT_FALSE(pending().has_value());
    auto revoked = t.site.requests_to("/api/launcher/revoke");
    EXPECT_EQ(revoked[0].body, R"({"refresh_token":"R1"})");
    EXPECT_TRUE(logs.with_message("auth complete").empty());
    EXPECT_EQ(logs.with_message("sign-in dropped: the player signed out during the exchange").size(), 1u);
}

TEST_F(LoginFlow, TimesOutWithoutACallback) {
    t.app.services.auth->timing = {std::chrono::milliseconds(300), std::chrono::milliseconds(50)};
    auto s = start();
    ASSERT_TRUE(t.desktop->wait_events(2, std::chrono::seconds(5)));
    for (const auto& e : t.desktop->events()) EXPECT_EQ(e.payload["message"], "login timed out");
    EXPECT_FALSE(pending().has_value());
    EXPECT_TRUE(testing::eventually([&] { return !testing::port_open(s.port); }));
}

TEST_F(LoginFlow, ANewerAttemptIsNotBrokenByAnOlderOne) {
    exchange_succeeds();
    auto first = start();
    auto second = start();
    EXPECT_NE(first.state, second.state);
    EXPECT_EQ(pending(), second.state);

    // The first attempt's listener is closed at once, and its end leaves the newer state pending.
    EXPECT_FALSE(testing::port_open(first.port));
    ASSERT_TRUE(testing::eventually(
        [&] { return !logs.with_message("sign-in attempt superseded by a newer one — closing its listener").empty(); }));
    EXPECT_EQ(pending(), second.state);

    httplib::Client browser("127.0.0.1", second.port);
    auto res = browser.Get("/?code=abc&state=" + second.state);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    ASSERT_TRUE(t.desktop->wait_events(1));
    // Both attempts have ended: the only report is the newer one's, a replaced attempt does not report.
    t.runtime.join();
    ASSERT_EQ(t.desktop->events().size(), 1u);
    EXPECT_EQ(t.desktop->events()[0].name, "auth:ready");
}

// Many more connections than the browser's own are open and unfinished: some send nothing, some have
// sent part of their request line, some a whole head announcing a body they never finish. The
// browser's request is served all the same, and the attempt goes on to sign in.
TEST_F(LoginFlow, IdleSlowAndHalfSentConnectionsDoNotHoldUpTheBrowser) {
    exchange_succeeds();
    auto s = start();
    struct Kind {
        const char* name;
        std::string sent;
    };
    const std::vector<Kind> kinds = {
        {"idle", ""},
        {"slow", "GET /?code=x&st"},
        {"half-sent", "POST /?code=x&state=y HTTP/1.1\r\nContent-Length: 1000\r\n\r\n0123456789"},
    };
    std::vector<int> open;
    for (const auto& k : kinds) {
        for (int i = 0; i < 100; ++i) {
            int fd = testing::connect_loopback(s.port);
            ASSERT_GE(fd, 0) << k.name << " " << i;
            if (!k.sent.empty()) {
                ASSERT_EQ(::send(fd, k.sent.data(), k.sent.size(), MSG_NOSIGNAL), (ssize_t)k.sent.size());
            }
            open.push_back(fd);
        }
    }
    // A client that floods the header is turned away without ending the attempt.
    int flood = testing::connect_loopback(s.port);
    ASSERT_GE(flood, 0);
    std::string big = "GET /?code=x&state=y HTTP/1.1\r\nX-Pad: " + std::string(20000, 'a');
    (void)::send(flood, big.data(), big.size(), MSG_NOSIGNAL);

    httplib::Client browser("127.0.0.1", s.port);
    browser.set_read_timeout(5, 0);
    auto res = browser.Get("/?code=abc&state=" + s.state);
    ASSERT_TRUE(res) << "the browser's request was not served";
    EXPECT_EQ(res->status, 200);
    ASSERT_TRUE(t.desktop->wait_events(1));
    EXPECT_EQ(t.desktop->events()[0].name, "auth:ready");

    // The flood was cut off: answered 431 or reset (the unread rest of its header makes the close a reset).
    timeval tv{2, 0};
    setsockopt(flood, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[256];
    ssize_t n = ::recv(flood, buf, sizeof buf - 1, 0);
    if (n > 0) {
        buf[n] = 0;
        EXPECT_EQ(std::string(buf).rfind("HTTP/1.1 431", 0), 0u) << buf;
    } else {
        EXPECT_TRUE(n == 0 || errno == ECONNRESET) << "the flooding client is still connected";
    }
    // The attempt has ended: the unfinished connections are closed with its server, unanswered.
    for (int fd : open) {
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ssize_t got = ::recv(fd, buf, sizeof buf, 0);
        EXPECT_TRUE(got == 0 || (got < 0 && errno == ECONNRESET)) << "still open, or answered";
        ::close(fd);
    }
    ::close(flood);
}

TEST(LoginWait, LeavesTheRuntimeFree) {
    // The command runs on a one-worker runtime; the attempt's wait holds no thread, so the worker can
    // run other tasks meanwhile.
    AuthApp t;
    Runtime one(1, 1);
    App app = t.app;
    app.runtime = &one;
    auto reply = testing::run_on(
        one.executor(), [app]() -> asio::awaitable<Result<nlohmann::ordered_json>> { co_return auth_start_login(app); }());
    ASSERT_TRUE(reply.ok());
    // The limit only ends the test if the worker is held: the attempt itself would wait for minutes.
    auto other = testing::start_on(one.executor(), []() -> asio::awaitable<int> { co_return 7; }());
    ASSERT_EQ(other.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(other.get(), 7);
    // End the attempt: a callback without a query.
    const std::string url = reply.value()["auth_url"];
    httplib::Client browser("127.0.0.1", std::stoi(url.substr(url.find("&port=") + 6)));
    auto res = browser.Get("/");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    ASSERT_TRUE(t.desktop->wait_events(2));
}

}  // namespace
}  // namespace velmar::auth
