// Every text made from a website error, for the page and for the log: one text, the status and a short
// redacted excerpt of the body (a token endpoint's body not at all), however large the body.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <tuple>
#include <variant>

#include "launcher/auth/cdn_token_cache.hpp"
#include "launcher/auth/commands.hpp"
#include "launcher/auth/refresh.hpp"
#include "launcher/dovi/handler.hpp"
#include "launcher/game/cdn_token.hpp"
#include "launcher/game/launch.hpp"
#include "tests/support/auth_fixtures.hpp"

namespace velmar::auth {
namespace {

using testing::AuthApp;
using testing::LogCapture;

constexpr const char* kSecretBody = R"({"error":"denied","refresh_token":"R-SECRET-77","email":"nia@mail.example"})";

// What the website answers the failing call with.
enum class Body { Secret, Huge };

// Past the engine's bound: the error is made from the 16 MiB that are read.
const std::string& huge_body() {
    static const std::string body = [] {
        std::string b(20u << 20, 'h');
        for (std::size_t i = 0; i < b.size(); i += 1000) b[i] = ' ';
        return b;
    }();
    return body;
}

void answer(AuthApp& t, const char* method, const char* path, Body body) {
    if (body == Body::Secret) {
        t.site.reply_json(method, path, 500, kSecretBody);
        return;
    }
    t.site.on(method, path, [](const httplib::Request&, httplib::Response& res) {
        res.status = 500;
        res.set_content(huge_body(), "text/plain");
    });
}

// A text made from the error: the status, and no more of the body than the excerpt's 2 KiB and note.
void expect_bounded_and_redacted(const std::string& text) {
    EXPECT_NE(text.find("server returned 500: "), std::string::npos) << text.substr(0, 200);
    EXPECT_LT(text.size(), 2300u);
    EXPECT_EQ(text.find("R-SECRET-77"), std::string::npos) << text;
    EXPECT_EQ(text.find("nia@mail.example"), std::string::npos) << text;
}

void expect_no_secret_logged(const LogCapture& logs) {
    for (const auto& line : logs.lines()) {
        const std::string dumped = line.dump();
        EXPECT_EQ(dumped.find("R-SECRET-77"), std::string::npos) << dumped;
        EXPECT_EQ(dumped.find("nia@mail.example"), std::string::npos) << dumped;
        EXPECT_LT(dumped.size(), 4096u) << dumped.substr(0, 300);
    }
}

struct Scenario {
    const char* name;
    const char* warn_line;  // the warning that carries the error
    // A token endpoint's (sign-in, refresh): its body is not kept, not even redacted.
    bool secret_body;
    std::function<void(AuthApp&, Body)> prepare;  // website replies and stored state
    std::function<void(AuthApp&)> run;
};

void refresh_fails(AuthApp& t, Body body) {
    ASSERT_TRUE(t.store->write("R1").ok());
    answer(t, "POST", "/api/launcher/refresh", body);
}

// Starts a browser sign-in and completes its callback; the exchange fails.
void sign_in_through_the_browser(AuthApp& t) {
    auto started = auth_start_login(t.app);
    ASSERT_TRUE(started.ok());
    const std::string url = started.value()["auth_url"];
    const std::string state = url.substr(url.find("state=") + 6, 43);
    const int port = std::stoi(url.substr(url.find("&port=") + 6));
    httplib::Client browser("127.0.0.1", port);
    ASSERT_TRUE(browser.Get("/?code=abc&state=" + state));
    ASSERT_TRUE(t.desktop->wait_events(2));
}

const Scenario kScenarios[] = {
    {"boot_refresh", "silent refresh failed — surfacing server-down", true, refresh_fails,
     [](AuthApp& t) { t.run(restore_session_on_boot(t.app)); }},
    {"boot_probe", "boot health probe failed — surfacing server-down", false,
     [](AuthApp& t, Body body) { answer(t, "GET", "/api/launcher/min-version", body); },
     [](AuthApp& t) { t.run(restore_session_on_boot(t.app)); }},
    {"retry", "retry silent_refresh failed", true, refresh_fails, [](AuthApp& t) { t.run(auth_retry_silent_refresh(t.app)); }},
    {"sign_in", "auth flow ended with error", true,
     [](AuthApp& t, Body body) { answer(t, "POST", "/api/launcher/exchange", body); }, sign_in_through_the_browser},
    {"loopback", "loopback flow ended with error", true,
     [](AuthApp& t, Body body) { answer(t, "POST", "/api/launcher/exchange", body); }, sign_in_through_the_browser},
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

class ApiErrorLog : public ::testing::TestWithParam<std::tuple<Scenario, Body>> {};

TEST_P(ApiErrorLog, ThePageAndTheLogGetTheSameBoundedRedactedText) {
    const auto& [s, body] = GetParam();
    AuthApp t;
    s.prepare(t, body);
    LogCapture logs;
    s.run(t);

    auto warned = logs.with_message(s.warn_line);
    ASSERT_EQ(warned.size(), 1u);
    const std::string error = warned[0]["fields"]["error"];
    expect_bounded_and_redacted(error);
    if (s.secret_body) {
        EXPECT_TRUE(error.ends_with("server returned 500: ***redacted***")) << error;
    } else if (body == Body::Secret) {
        EXPECT_TRUE(error.ends_with(R"(server returned 500: {"email":"***redacted***","error":"denied","refresh_token":"***redacted***"})"))
            << error;
    } else {
        EXPECT_TRUE(error.ends_with("… [cut: 16777216 bytes in all]")) << error.substr(0, 200);
    }
    expect_no_secret_logged(logs);
    // The page is told the very same text.
    std::vector<std::string> told;
    for (const auto& e : t.desktop->events())
        if (e.payload.contains("message")) told.push_back(e.payload["message"].get<std::string>());
    ASSERT_FALSE(told.empty());
    for (const auto& m : told) EXPECT_EQ(m, error);
}

INSTANTIATE_TEST_SUITE_P(EveryLine, ApiErrorLog,
                         ::testing::Combine(::testing::ValuesIn(kScenarios), ::testing::Values(Body::Secret, Body::Huge)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) == Body::Secret ? "_secret_body" : "_huge_body");
                         });

void sign_in(AuthApp& t, std::int64_t expires_in) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    t.set_session("stale-access", now + expires_in, WebUser{7, "nia", "Nia", 0, true});
}

// The accessor's callers hand its text on (to the game client, the page, the install's error) and log
// it: a refresh that fails gives them the redacted text, never the body.
TEST(ApiErrorLog, EveryCallerOfTheSessionAccessorGetsTheRedactedText) {
    struct Caller {
        const char* name;
        std::function<std::string(AuthApp&)> run;  // the text the caller hands on
    } callers[] = {
        {"the accessor itself",
         [](AuthApp& t) {
             auto r = t.run(fresh_access_token(t.app));
             return r.ok() ? std::string("a token") : r.error().message();
         }},
        {"the game-token method",
         [](AuthApp& t) {
             auto reg = t.app.state->game_sessions->register_session(7, "nia", "Nia", "fr", "live");
             auto r = t.run(dovi::dovi_get_game_token(dovi::build_dovi_handler(t.app), reg.key));
             auto* e = std::get_if<dovi::DoviError>(&r);
             if (!e) return std::string("a token");
             EXPECT_EQ(e->code, 1001);
             return e->message;
         }},
        {"the beta token",
         [](AuthApp& t) {
             clear_cdn_token_cache();
             auto r = t.run(game::fetch_cdn_token(t.app, game::Channel::Beta));
             return r.ok() ? std::string("a token") : r.error().full();
         }},
        {"the game launch",
         [](AuthApp& t) {
             auto r = t.run(game::play(t.app, game::Channel::Live));
             return r.ok() ? std::string("a launch") : r.error().full();
         }},
    };
    for (const auto& c : callers) {
        for (Body body : {Body::Secret, Body::Huge}) {
            SCOPED_TRACE(std::string(c.name) + (body == Body::Secret ? " after a secret body" : " after a huge body"));
            AuthApp t;
            refresh_fails(t, body);
            sign_in(t, 60);  // stale: the accessor refreshes
            LogCapture logs;
            const std::string text = c.run(t);
            expect_bounded_and_redacted(text);
            EXPECT_NE(text.find("server returned 500: ***redacted***"), std::string::npos) << text;
            EXPECT_EQ(t.site.requests_to("/api/launcher/refresh").size(), 1u);
            expect_no_secret_logged(logs);
        }
    }
}

}  // namespace
}  // namespace velmar::auth
