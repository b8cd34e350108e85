/*
 * Runs the session restore done at launcher start against a local test website and checks the one
 * event it sends to the page. A stored refresh token is tried first: acceptance ends in
 * auth:ready, an unreachable website in auth:server-down. With no stored token, or one refused
 * with 401, a probe of min-version chooses between auth:needs-login and auth:server-down. The
 * stored token and the website's replies must be set before restore(), because the whole run
 * happens inside that call.
 */
#include <gtest/gtest.h>

#include "launcher/auth/commands.hpp"
#include "launcher/auth/refresh.hpp"
#include "tests/support/auth_fixtures.hpp"

namespace velmar::auth {
namespace {

using testing::AuthApp;
using testing::LogCapture;

class BootRestore : public ::testing::Test {
protected:
    AuthApp t;
    LogCapture logs;

    // Uses EXPECT because gtest's fatal ASSERT macros do not compile in a function that returns a
    // value. With no event it returns a default one, so front() is not called on an empty vector.
    harness::RecordingDesktop::Event restore() {
        t.run(restore_session_on_boot(t.app));
        auto events = t.desktop->events();
        EXPECT_EQ(events.size(), 1u) << "exactly one event per run";
        return events.empty() ? harness::RecordingDesktop::Event{} : events.front();
    }
};

TEST_F(BootRestore, FirstStartWithTheWebsiteUpShowsTheLogin) {
    t.site.reply_json("GET", "/api/launcher/min-version", 200, R"({"minVersion":"1.0.0"})");
    auto e = restore();
    EXPECT_EQ(e.name, "auth:needs-login");
    EXPECT_EQ(e.payload, nlohmann::ordered_json::object());
    auto sent = t.site.requests();
    ASSERT_EQ(sent.size(), 1u) << "no refresh without a stored token, one probe";
    EXPECT_EQ(sent[0].method, "GET");
    EXPECT_EQ(sent[0].path, "/api/launcher/min-version");
    EXPECT_FALSE(sent[0].header("Authorization").has_value());
    auto line = logs.with_message("no stored refresh token + website reachable — showing login");
    ASSERT_EQ(line.size(), 1u);
    EXPECT_EQ(line[0]["target"], "velmar_launcher_lib");
    EXPECT_FALSE(line[0]["fields"].contains("target"));
}

struct ProbeCase {
    const char* name;
    int status;  // 0: website unreachable
    const char* body;
    const char* event;
    const char* message_prefix;
};

// BootRestore already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class BootProbe : public BootRestore, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(BootProbe, TellsNeedsLoginFromServerDown) {
    const auto& c = GetParam();
    // Declared outside the branch so that the changed address lasts until the test ends; inside
    // it, the override would be gone before restore() ran.
    std::optional<testing::ScopedEnv> down;
    if (c.status == 0) down.emplace("VELMAR_WEBSITE_BASE", "http://127.0.0.1:9");
    else t.site.reply_json("GET", "/api/launcher/min-version", c.status, c.body);
    auto e = restore();
    EXPECT_EQ(e.name, c.event);
    if (std::string(c.event) == "auth:server-down") {
        EXPECT_EQ(e.payload["source"], "health-probe");
        EXPECT_EQ(e.payload["message"].get<std::string>().rfind(c.message_prefix, 0), 0u) << e.payload.dump();
        EXPECT_EQ(logs.with_message("boot health probe failed — surfacing server-down").size(), 1u);
    } else {
        EXPECT_EQ(e.payload, nlohmann::ordered_json::object());
    }
}

// The status alone does not decide: 200 with a body that is not JSON is reported as down, while
// 204 with no body still leads to the login.
INSTANTIATE_TEST_SUITE_P(
    Table, BootProbe,
    ::testing::Values(ProbeCase{"unreachable", 0, "", "auth:server-down", "network error: "},
                      ProbeCase{"status503", 503, "maintenance", "auth:server-down", "server returned 503: maintenance"},
                      ProbeCase{"notJson", 200, "<html>", "auth:server-down", "network error: "},
                      ProbeCase{"noContent", 204, "", "auth:needs-login", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A 401 is a verdict on the token itself, so the token goes and the run continues as if none had
// been stored.
TEST_F(BootRestore, RefusedStoredTokenIsDeletedThenProbed) {
    ASSERT_TRUE(t.store->write("R1").ok());
    t.site.reply_json("POST", "/api/launcher/refresh", 401, "{}");
    t.site.reply_json("GET", "/api/launcher/min-version", 200, "{}");
    auto e = restore();
    EXPECT_EQ(e.name, "auth:needs-login");
    EXPECT_EQ(e.payload, nlohmann::ordered_json::object());
    EXPECT_FALSE(t.stored_token().has_value());
    EXPECT_EQ(t.site.requests_to("/api/launcher/min-version").size(), 1u);
}

// An outage says nothing about the token, so R1 must survive for a later try.
TEST_F(BootRestore, UnreachableRefreshKeepsTheTokenAndSkipsTheProbe) {
    ASSERT_TRUE(t.store->write("R1").ok());
    testing::ScopedEnv down("VELMAR_WEBSITE_BASE", "http://127.0.0.1:9");
    auto e = restore();
    EXPECT_EQ(e.name, "auth:server-down");
    EXPECT_EQ(e.payload["source"], "silent-refresh");
    EXPECT_EQ(e.payload["message"].get<std::string>().rfind("network error: ", 0), 0u);
    EXPECT_EQ(t.stored_token(), "R1");
    EXPECT_EQ(logs.with_message("silent refresh failed — surfacing server-down").size(), 1u);
}

TEST_F(BootRestore, AcceptedTokenSignsIn) {
    ASSERT_TRUE(t.store->write("R1").ok());
    t.site.reply_json("POST", "/api/launcher/refresh", 200,
                      testing::bundle_json("A2", "R2", testing::rfc3339_in(3600), 77, "Nia"));
    auto e = restore();
    EXPECT_EQ(e.name, "auth:ready");
    // Comparing the dumped text pins the key order as well as the values.
    EXPECT_EQ(e.payload.dump(),
              R"({"user":{"id":77,"login":"nia","nickname":"Nia","role":1,"betaAccess":true}})");
    auto line = logs.with_message("silent refresh succeeded");
    ASSERT_EQ(line.size(), 1u);
    EXPECT_EQ(line[0]["fields"]["account_id"], 77);
    EXPECT_EQ(line[0]["fields"]["login"], "nia");
    EXPECT_TRUE(t.site.requests_to("/api/launcher/min-version").empty());
    EXPECT_EQ(auth_status(t.app)["signed_in"], true);
    // The refresh hands out a new refresh token, which must replace R1 in the store.
    EXPECT_EQ(t.stored_token(), "R2");
}

}  // namespace
}  // namespace velmar::auth
