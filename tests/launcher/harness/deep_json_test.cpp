// JSON nested far too deep, from each outside source, against the real harness program: every
// such input is refused with the source's error and the process answers the next line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/auth_fixtures.hpp"
#include "tests/support/foundation_fixtures.hpp"
#include "tests/support/harness_process.hpp"

namespace velmar {
namespace {

using nlohmann::json;
using testing::HarnessChild;

// Depth 3 gives [[[]]], so the depth is the exact number of nested levels.
std::string arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string objects(std::size_t depth, const std::string& key) {
    std::string s;
    for (std::size_t i = 0; i < depth; ++i) s += "{\"" + key + "\":";
    return s + "\"a@b.example\"" + std::string(depth, '}');
}

class DeepJson : public ::testing::Test {
protected:
    testing::LoopbackHttp site;
    testing::TempDir dir;

    // Without debug logging the variable is removed outright, so a value set in the developer's
    // shell cannot change the run. The child is not killed on destruction; expect_alive closes its
    // input and waits for it to end by itself.
    HarnessChild start(bool debug_log) {
        HarnessChild::Options o;
        o.env = {"VELMAR_WEBSITE_BASE=" + site.base(), "APPDATA=" + (dir / "r").string(),
                 "LOCALAPPDATA=" + (dir / "l").string(), "XDG_CONFIG_HOME=" + (dir / "x").string()};
        if (debug_log) o.env.push_back("VELMAR_LAUNCHER_LOG=debug");
        else o.unset = {"VELMAR_LAUNCHER_LOG"};
        o.kill_on_destroy = false;
        return HarnessChild(std::move(o));
    }

    static json reply(HarnessChild& h, int id) { return h.next(HarnessChild::answers(id)); }

    // Answers a plain command after the hostile input, then ends normally when its input closes.
    static void expect_alive(HarnessChild& h) {
        // Id 999 is used by no other request here, so the reply matched below cannot be a late
        // answer to an earlier line.
        ASSERT_TRUE(h.write_line(R"({"id":999,"cmd":"web_base_url"})"));
        EXPECT_TRUE(reply(h, 999).contains("ok")) << "no answer after the deep input";
        // Has to come before reading to the end, because the child exits when its input closes.
        h.close_stdin();
        EXPECT_TRUE(h.read_to_end());
        EXPECT_EQ(h.wait_exit(), 0);
    }
};

TEST_F(DeepJson, WebsiteRepliesAreRefusedAsUnreadable) {
    site.reply_json("GET", "/api/news", 200, arrays(100'000));
    site.reply_json("GET", "/api/launcher/notices", 200, objects(60'000, "token"));
    // 513 and 512 levels sit on either side of the cap: the first must be refused with the same
    // error as the huge bodies, the second must come through whole.
    site.reply_json("GET", "/api/launcher/me", 200, arrays(513));
    site.reply_json("GET", "/api/launcher/status", 200, arrays(512));
    for (bool debug : {false, true}) {
        SCOPED_TRACE(debug ? "debug log" : "info log");
        auto h = start(debug);
        // A session is set first because the notices request asks for authentication and auth_me
        // asks about the signed-in user.
        ASSERT_TRUE(h.write_line(R"({"ctl":"session_set","access_token":"T","expires_at":4000000000,)"
                                 R"("user":{"id":5,"login":"a","nickname":"b","role":0}})"));
        const char* lines[] = {
            R"({"id":1,"cmd":"api_get","args":{"path":"/api/news"}})",
            R"({"id":2,"cmd":"api_get","args":{"path":"/api/launcher/notices","requireAuth":true}})",
            R"({"id":3,"cmd":"auth_me"})",
        };
        for (int id = 1; id <= 3; ++id) {
            ASSERT_TRUE(h.write_line(lines[id - 1]));
            const json r = reply(h, id);
            // A reply without err yields an empty string here, so an unexpected success fails the
            // comparison and prints the reply.
            EXPECT_EQ(r.value("err", ""), "network error: error decoding response body: nesting deeper than 512 levels")
                << r.dump();
        }
        ASSERT_TRUE(h.write_line(R"({"id":4,"cmd":"api_get","args":{"path":"/api/launcher/status"}})"));
        EXPECT_EQ(reply(h, 4)["ok"], json::parse(arrays(512)));
        expect_alive(h);
    }
}

TEST_F(DeepJson, BootRestoreWithADeepReplySurfacesServerDown) {
    struct Case {
        const char* name;
        bool stored_token;  // refresh first, else the health probe
    } cases[] = {{"refresh", true}, {"probe", false}};
    site.reply_json("POST", "/api/launcher/refresh", 200, objects(100'000, "refresh_token"));
    site.reply_json("GET", "/api/launcher/min-version", 200, arrays(100'000));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto h = start(true);
        // The stored token picks the path: with it the restore posts to the refresh address,
        // without it the min-version probe is asked. Both replies are 100,000 levels deep.
        if (c.stored_token) { ASSERT_TRUE(h.write_line(R"({"ctl":"credential_put","token":"R1"})")); }
        ASSERT_TRUE(h.write_line(R"({"ctl":"boot_restore"})"));
        const json e = h.next([](const json& l) { return l.value("event", "") == "auth:server-down"; });
        ASSERT_FALSE(e.is_null());
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test; the rest of the message is left open.
        EXPECT_EQ(e["payload"]["message"].get<std::string>().rfind("network error: ", 0), 0u) << e.dump();
        expect_alive(h);
    }
}

TEST_F(DeepJson, PageAndDriverLinesNestedTooDeepAreRefused) {
    // Three shapes of bad line: depth buried in a call's arguments, a line that is nothing but
    // arrays, and depth in a control parameter. Each gets a fresh process.
    const std::string deep_fields = R"({"id":1,"cmd":"log_from_webview","args":{"payload":{"level":"info",)"
                                    R"("message":"m","fields":)" + objects(60'000, "k") + "}}}";
    const std::string deep_line = arrays(200'000);
    const std::string deep_ctl = R"({"ctl":"sleep","ms":)" + arrays(100'000) + "}";
    for (const std::string* line : {&deep_fields, &deep_line, &deep_ctl}) {
        auto h = start(false);
        ASSERT_TRUE(h.write_line(*line));
        const json r = h.next([](const json& l) { return l.contains("err"); });
        // The first line does carry id 1, yet the answer has a null id: the whole line is refused
        // for its depth before its members are used.
        EXPECT_EQ(r["id"], nullptr);
        EXPECT_EQ(r.value("err", ""), "invalid request line: nesting deeper than 512 levels") << r.dump();
        expect_alive(h);
    }

    // Just inside the cap the page's fields are logged, redacted at every level.
    auto h = start(false);
    // The line object, args and payload add 3 levels, so 500 levels of fields reach 503, under the
    // cap of 512.
    const std::string fields = objects(500, "k");
    ASSERT_TRUE(h.write_line(R"({"id":2,"cmd":"log_from_webview","args":{"payload":{"level":"warn",)"
                             R"("message":"deep","fields":)" + fields + "}}}"));
    EXPECT_TRUE(reply(h, 2)["ok"].is_null());
    expect_alive(h);
    std::string logged;
    // Read after the process has ended, so the log is complete.
    for (const auto& e : std::filesystem::directory_iterator(dir / "l" / "Velmar" / "logs"))
        logged += testing::read_file(e.path());
    // Finding the message proves that the line was logged. Without this, the missing address would
    // also pass on an empty log.
    EXPECT_NE(logged.find("\"deep\""), std::string::npos);
    EXPECT_EQ(logged.find("a@b.example"), std::string::npos);
}

}  // namespace
}  // namespace velmar
