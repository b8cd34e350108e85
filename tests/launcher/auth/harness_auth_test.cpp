/*
 * Drives the sign-in commands from outside, through a child process that takes JSON lines on its
 * input and answers with JSON lines. Commands carry an id and are matched by it, control lines are
 * matched by their "ctl" name, and events by their "event" name, so the three kinds can share one
 * output stream. A loopback website plays the exchange and refresh endpoints. The steps within a
 * test build on each other, because the session and the stored token live on in the child from one
 * line to the next.
 */
#include <gtest/gtest.h>

#include "tests/support/auth_fixtures.hpp"
#include "tests/support/harness_process.hpp"

namespace velmar::auth {
namespace {

using testing::HarnessChild;

// velmar_harness on pipes: lines in, lines out; at the end its input closes and it is waited for.
HarnessChild::Options harness(const std::vector<std::string>& env_overrides, const std::vector<std::string>& args = {}) {
    HarnessChild::Options o;
    o.args = args;
    o.env = env_overrides;
    o.kill_on_destroy = false;
    return o;
}
// A failed ASSERT here returns from this helper only; the calling test records the failure and
// goes on.
void send(HarnessChild& h, const std::string& line) { ASSERT_TRUE(h.write_line(line)); }
nlohmann::json reply(HarnessChild& h, int id) { return h.next(HarnessChild::answers(id)); }
nlohmann::json ctl(HarnessChild& h, const std::string& name) {
    return h.next([name](const nlohmann::json& l) { return l.value("ctl", "") == name; });
}
nlohmann::json event(HarnessChild& h, const std::string& name) {
    return h.next([name](const nlohmann::json& l) { return l.value("event", "") == name; });
}

TEST(HarnessSignIn, SignsInThroughTheCallbackAndRestoresAtBoot) {
    testing::LoopbackHttp site;
    site.reply_json("POST", "/api/launcher/exchange", 200,
                    testing::bundle_json("A1", "R1", testing::rfc3339_in(3600), 42, "Nia"));
    site.reply_json("POST", "/api/launcher/refresh", 200,
                    testing::bundle_json("A2", "R2", testing::rfc3339_in(3600), 42, "Nia"));
    testing::TempDir dir;
    HarnessChild h(harness({"VELMAR_WEBSITE_BASE=" + site.base(), "APPDATA=" + (dir / "r").string(),
                      "LOCALAPPDATA=" + (dir / "l").string(), "XDG_CONFIG_HOME=" + (dir / "x").string()}));

    send(h, R"({"id":1,"cmd":"auth_start_login"})");
    auto started = reply(h, 1);
    ASSERT_TRUE(started.contains("ok")) << started.dump();
    const std::string url = started["ok"]["auth_url"];
    // The state is cut out by its fixed length of 43 characters, while std::stoi ends the port at
    // the first character that is not a digit.
    const std::string state = url.substr(url.find("state=") + 6, 43);
    const int port = std::stoi(url.substr(url.find("&port=") + 6));

    httplib::Client browser("127.0.0.1", port);
    auto res = browser.Get("/?code=abc&state=" + state);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    auto ready = event(h, "auth:ready");
    ASSERT_FALSE(ready.is_null());
    EXPECT_EQ(ready["payload"]["user"]["id"], 42);

    send(h, R"({"ctl":"credential_get"})");
    EXPECT_EQ(ctl(h, "credential_get")["token"], "R1");
    send(h, R"({"id":2,"cmd":"auth_status"})");
    EXPECT_EQ(reply(h, 2)["ok"]["signed_in"], true);

    // A stored token is exchanged at boot.
    send(h, R"({"ctl":"credential_put","token":"R-old"})");
    send(h, R"({"ctl":"boot_restore"})");
    EXPECT_FALSE(event(h, "auth:ready").is_null());
    EXPECT_EQ(nlohmann::json::parse(site.requests_to("/api/launcher/refresh").at(0).body)["refresh_token"], "R-old");

    // session_set puts a session in memory as is.
    send(h, R"({"ctl":"session_set","access_token":"T","expires_at":1,"user":{"id":5,"login":"a","nickname":"b","role":0}})");
    send(h, R"({"ctl":"credential_put","token":"R"})");
    send(h, R"({"id":3,"cmd":"auth_status"})");
    auto status = reply(h, 3);
    EXPECT_EQ(status["ok"]["signed_in"], true);
    EXPECT_EQ(status["ok"]["user"]["id"], 5);
    send(h, R"({"id":4,"cmd":"auth_logout"})");
    EXPECT_TRUE(reply(h, 4)["ok"].is_null());
    send(h, R"({"ctl":"credential_get"})");
    EXPECT_TRUE(ctl(h, "credential_get")["token"].is_null());
}

// Each block's child is waited for when the block ends, so the second process starts after the
// first is gone and can find R-keyring only in the keyring.
TEST(HarnessSignIn, SecretServiceKeepsTheTokenAcrossRuns) {
    if (!std::getenv("VELMAR_SECRET_SERVICE")) GTEST_SKIP() << "no Secret Service (run under scripts/with-test-services)";
    testing::TempDir dir;
    const std::vector<std::string> env{"APPDATA=" + (dir / "r").string(), "LOCALAPPDATA=" + (dir / "l").string(),
                                       "XDG_CONFIG_HOME=" + (dir / "x").string(), "VELMAR_WEBSITE_BASE=http://127.0.0.1:9"};
    {
        HarnessChild h(harness(env, {"--credentials=secret-service"}));
        send(h, R"({"ctl":"credential_put","token":"R-keyring"})");
        EXPECT_FALSE(ctl(h, "credential_put").contains("err"));
    }
    {
        HarnessChild h(harness(env, {"--credentials=secret-service"}));
        send(h, R"({"ctl":"credential_get"})");
        EXPECT_EQ(ctl(h, "credential_get")["token"], "R-keyring");
        // Signing out has to delete the keyring entry itself, which also keeps the token from
        // outliving the test.
        send(h, R"({"id":1,"cmd":"auth_logout"})");
        EXPECT_TRUE(reply(h, 1)["ok"].is_null());
        send(h, R"({"ctl":"credential_get"})");
        EXPECT_TRUE(ctl(h, "credential_get")["token"].is_null());
    }
    {
        // The default store is in memory: nothing of the keyring shows.
        HarnessChild h(harness(env));
        send(h, R"({"ctl":"credential_put","token":"mem"})");
        send(h, R"({"ctl":"credential_get"})");
        EXPECT_EQ(ctl(h, "credential_get")["token"], "mem");
    }
}

}  // namespace
}  // namespace velmar::auth
