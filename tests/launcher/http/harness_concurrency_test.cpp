// The real harness program against a website whose calls stall: an unrelated call and a local command
// are answered while every stalled call is still waiting.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/support/foundation_fixtures.hpp"
#include "tests/support/harness_process.hpp"
#include "tests/support/loopback_http.hpp"

namespace {

using nlohmann::json;
using velmar::testing::HarnessChild;
using velmar::testing::LoopbackHttp;
using velmar::testing::TempDir;

TEST(HarnessWebsite, StalledCallsNeverDelayAnUnrelatedCallOrALocalCommand) {
    constexpr int kStalled = 12;  // more than the blocking pool's threads
    TempDir dir;
    LoopbackHttp site({.threads = kStalled + 8});
    site.stall("GET", "/api/stall/.*");
    site.reply_json("GET", "/api/fast", 200, R"({"fast":true})");
    // No release is published: the status comes from the delivery endpoint's 404 at once.
    HarnessChild h(HarnessChild::with_home(dir.path(), {"VELMAR_WEBSITE_BASE=" + site.base(),
                                                        "VELMAR_GAME_MANIFEST_URL=" + site.url("/manifest-latest.json"),
                                                        "VELMAR_GAME_INSTALL_DIR=" + (dir / "game").string(),
                                                        "LOCALAPPDATA=" + (dir / "local").string()}));
    for (int i = 1; i <= kStalled; ++i)
        ASSERT_TRUE(h.write_line(json{{"id", i}, {"cmd", "api_get"}, {"args", {{"path", "/api/stall/" + std::to_string(i)}}}}.dump()));
    ASSERT_TRUE(site.wait_stalled(kStalled));

    ASSERT_TRUE(h.write_line(R"({"id":100,"cmd":"api_get","args":{"path":"/api/fast"}})"));
    ASSERT_TRUE(h.write_line(R"({"id":101,"cmd":"game_status","args":{"channel":"live"}})"));
    const json fast = h.until(HarnessChild::answers(100));
    const json status = h.until(HarnessChild::answers(101));
    ASSERT_EQ(fast, json::parse(R"({"id":100,"ok":{"fast":true}})"));
    ASSERT_TRUE(status.contains("ok")) << status.dump();
    EXPECT_EQ(status["ok"]["state"]["kind"], "error");
    // Both were answered while the stalled calls still waited, and before any of them.
    EXPECT_EQ(site.stalled(), static_cast<std::size_t>(kStalled));
    for (const auto& line : h.lines())
        EXPECT_FALSE(line.contains("id") && line["id"].is_number() && line["id"].get<int>() <= kStalled) << line.dump();

    site.release_stalled();
    for (int i = 1; i <= kStalled; ++i) {
        const json answer = h.until(HarnessChild::answers(i));
        EXPECT_EQ(answer["err"], "server returned 504: ") << answer.dump();
    }
    h.close_stdin();
    EXPECT_EQ(h.wait_exit(), 0);
}

}  // namespace
