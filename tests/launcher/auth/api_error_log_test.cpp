// Every log line that carries a website error: the website's body is logged only redacted (and a token
// endpoint's not at all), while the page still gets the error text as it came.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

#include "launcher/auth/commands.hpp"
#include "launcher/auth/refresh.hpp"
#include "tests/support/auth_fixtures.hpp"

namespace velmar::auth {
namespace {

using testing::AuthApp;
using testing::LogCapture;

constexpr const char* kSecretBody = R"({"error":"denied","refresh_token":"R-SECRET-77","email":"nia@mail.example"})";

struct Scenario {
    const char* name;
    const char* warn_line;                   // the warning that carries the error
    // A token endpoint's (sign-in, refresh): its body never reaches the log, not even redacted.
    bool secret_body;
    std::function<void(AuthApp&)> prepare;   // website replies and stored state
    std::function<void(AuthApp&)> run;
};

void refresh_fails(AuthApp& t) {
    ASSERT_TRUE(t.store->write("R1").ok());
    t.site.reply_json("POST", "/api/launcher/refresh", 500, kSecretBody);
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
     [](AuthApp& t) { t.site.reply_json("GET", "/api/launcher/min-version", 500, kSecretBody); },
     [](AuthApp& t) { t.run(restore_session_on_boot(t.app)); }},
    {"retry", "retry silent_refresh failed", true, refresh_fails, [](AuthApp& t) { t.run(auth_retry_silent_refresh(t.app)); }},
    {"sign_in", "auth flow ended with error", true,
     [](AuthApp& t) { t.site.reply_json("POST", "/api/launcher/exchange", 500, kSecretBody); },
     sign_in_through_the_browser},
    {"loopback", "loopback flow ended with error", true,
     [](AuthApp& t) { t.site.reply_json("POST", "/api/launcher/exchange", 500, kSecretBody); },
     sign_in_through_the_browser},
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

class ApiErrorLog : public ::testing::TestWithParam<Scenario> {};

TEST_P(ApiErrorLog, TheWebsiteBodyIsRedactedInTheLogButNotForThePage) {
    const auto& s = GetParam();
    AuthApp t;
    s.prepare(t);
    LogCapture logs;
    s.run(t);

    auto warned = logs.with_message(s.warn_line);
    ASSERT_EQ(warned.size(), 1u);
    const std::string error = warned[0]["fields"]["error"];
    EXPECT_NE(error.find("server returned 500: "), std::string::npos) << error;
    if (s.secret_body) {
        EXPECT_TRUE(error.ends_with("server returned 500: ***redacted***")) << error;
    } else {
        EXPECT_NE(error.find("\"error\":\"denied\""), std::string::npos) << error;
        EXPECT_NE(error.find("***redacted***"), std::string::npos) << error;
    }
    for (const auto& line : logs.lines()) {
        EXPECT_EQ(line.dump().find("R-SECRET-77"), std::string::npos) << line.dump();
        EXPECT_EQ(line.dump().find("nia@mail.example"), std::string::npos) << line.dump();
    }
    // The page is told the website's words unchanged.
    bool page_got_body = false;
    for (const auto& e : t.desktop->events())
        if (e.payload.contains("message")) page_got_body |= e.payload["message"].get<std::string>().find("R-SECRET-77") != std::string::npos;
    EXPECT_TRUE(page_got_body);
}

INSTANTIATE_TEST_SUITE_P(EveryLine, ApiErrorLog, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ApiErrorLog, TheSessionAccessorHandsALogTextWithTheBodyRedacted) {
    AuthApp t;
    refresh_fails(t);
    std::string log_error;
    auto r = t.run(fresh_access_token(t.app, &log_error));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find("R-SECRET-77"), std::string::npos);
    EXPECT_EQ(log_error.find("R-SECRET-77"), std::string::npos) << log_error;
    EXPECT_EQ(log_error.rfind("server returned 500: ", 0), 0u) << log_error;
}

}  // namespace
}  // namespace velmar::auth
