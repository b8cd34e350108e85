// A refresh that fails reaches the game's commands through the session accessor (the beta channel's
// status and install ask for a CDN token first): their log lines and their replies carry its text, the
// status and no more of the website's body than a bounded, redacted excerpt.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/auth_fixtures.hpp"
#include "tests/support/harness_process.hpp"

namespace velmar::auth {
namespace {

using testing::HarnessChild;

// Both values are unique enough to search for: finding either one in a reply or a log line means
// that part of the body leaked.
constexpr const char* kSecretBody = R"({"refreshToken":"R-SECRET-5","email":"nia@mail.example"})";

// The marker must directly follow the status, as in "server returned 500: ***redacted***", so no
// piece of the body can stand between them. The size limit is what matters for the oversized body,
// which holds neither secret.
void expect_redacted(const std::string& text, int status) {
    EXPECT_NE(text.find("server returned " + std::to_string(status) + ": ***redacted***"), std::string::npos)
        << text.substr(0, 300);
    EXPECT_EQ(text.find("R-SECRET-5"), std::string::npos) << text;
    EXPECT_EQ(text.find("nia@mail.example"), std::string::npos) << text;
    EXPECT_LT(text.size(), 4096u);
}

TEST(HarnessOutsideText, TheGameCommandsLogAndReplyTheRedactedRefreshError) {
    struct Case {
        const char* label;
        int status;
        std::string body;
    } cases[] = {
        {"secrets in the body", 500, kSecretBody},
        {"a body past the bound", 503, std::string(20u << 20, 'x')},
    };
    // Each round has its own site, folder and child, so request counts and log lines start from
    // nothing.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        testing::LoopbackHttp site;
        // Capturing c by reference works because the site is destroyed at the end of the round,
        // before c moves on.
        site.on("POST", "/api/launcher/refresh", [&c](const httplib::Request&, httplib::Response& res) {
            res.status = c.status;
            res.set_content(c.body, "application/json");
        });
        testing::TempDir dir;
        HarnessChild::Options o;
        o.env = {"VELMAR_WEBSITE_BASE=" + site.base(),
                 "APPDATA=" + (dir / "r").string(),
                 "LOCALAPPDATA=" + (dir / "l").string(),
                 "XDG_CONFIG_HOME=" + (dir / "x").string(),
                 "VELMAR_GAME_BETA_INSTALL_DIR=" + (dir / "beta").string(),
                 "VELMAR_GAME_BETA_MANIFEST_URL=http://127.0.0.1:" + std::to_string(testing::unused_loopback_port()) + "/m.json"};
        // The stored token comes first, since the refresh needs R1 to send; the expired session
        // then makes both commands attempt that refresh.
        const std::string input =
            "{\"ctl\":\"credential_put\",\"token\":\"R1\"}\n"
            // Signed in with a token long past its expiry: the accessor refreshes first.
            "{\"ctl\":\"session_set\",\"access_token\":\"A\",\"expires_at\":1,"
            "\"user\":{\"id\":5,\"login\":\"nia\",\"nickname\":\"Nia\",\"role\":0,\"betaAccess\":true}}\n"
            "{\"id\":1,\"cmd\":\"game_status\",\"args\":{\"channel\":\"beta\"}}\n"
            "{\"id\":2,\"cmd\":\"game_install\",\"args\":{\"channel\":\"beta\"}}\n";
        const auto out = HarnessChild::run_to_end(o, input);
        // The bound covers every output line, not just the reply examined below.
        for (const auto& line : out) EXPECT_LT(line.dump().size(), 4096u) << line.dump().substr(0, 300);
        // Stays null if no line has id 2, and contains() is false on null, so a missing reply
        // fails the assertion below instead of throwing.
        nlohmann::json install_reply;
        for (const auto& line : out)
            if (line.value("id", 0) == 2) install_reply = line;
        ASSERT_TRUE(install_reply.contains("err")) << install_reply.dump();
        expect_redacted(install_reply["err"], c.status);
        // Two commands, two requests: a failed refresh is neither retried within a command nor
        // remembered for the next one.
        EXPECT_EQ(site.requests_to("/api/launcher/refresh").size(), 2u);

        std::map<std::string, std::vector<std::string>> errors;  // by message
        // Secrets and size are checked on each log line, whatever its message; only lines with an
        // error field are kept for the closer look afterwards.
        for (const auto& line : testing::log_lines_in(dir / "l/Velmar/logs")) {
            const std::string dumped = line.dump();
            EXPECT_EQ(dumped.find("R-SECRET-5"), std::string::npos) << dumped;
            EXPECT_EQ(dumped.find("nia@mail.example"), std::string::npos) << dumped;
            EXPECT_LT(dumped.size(), 4096u) << dumped.substr(0, 300);
            if (line["fields"].contains("error")) errors[line["fields"]["message"]].push_back(line["fields"]["error"]);
        }
        for (const char* message : {"cdn token unavailable", "install failed"}) {
            SCOPED_TRACE(message);
            // Indexing the map creates an empty list for a message that was never logged, so that
            // case shows up as size 0, and the assertion guards the access to element 0.
            ASSERT_EQ(errors[message].size(), 1u);
            expect_redacted(errors[message][0], c.status);
        }
    }
}

}  // namespace
}  // namespace velmar::auth
