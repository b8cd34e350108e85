// The real harness program against a website whose replies have a folded first header line, one reply
// in two: the connection test is answered every time, the malformed replies as unreachable endpoints,
// and the program ends normally.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/support/foundation_fixtures.hpp"
#include "tests/support/harness_process.hpp"
#include "tests/support/loopback_http.hpp"

namespace {

using nlohmann::json;
using velmar::testing::HarnessChild;
using velmar::testing::RawHttp;
using velmar::testing::RawRequest;
using velmar::testing::TempDir;

TEST(HarnessWebsite, FoldedFirstHeaderLinesNeverEndTheLauncher) {
    TempDir dir;
    std::atomic<int> served{0};
    RawHttp site([&served](const RawRequest&) -> std::string {
        if (served++ % 2 == 0) return "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-First: 1\r\n\r\nok";
        return "HTTP/1.1 200 OK\r\n folded: x\r\nContent-Length: 2\r\n\r\nok";
    });
    auto options = HarnessChild::with_home(dir.path(), {"VELMAR_WEBSITE_BASE=" + site.base(),
                                                        "VELMAR_UPDATER_URL=" + site.url("/launcher-updates/latest.json"),
                                                        "VELMAR_GAME_MANIFEST_URL=" + site.url("/manifest-latest.json"),
                                                        "LOCALAPPDATA=" + (dir / "local").string()});
    options.unset = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"};
    HarnessChild h(options);
    // The probes go one after the other, so every other one meets the folded head.
    for (int id = 1; id <= 2; ++id) {
        SCOPED_TRACE(id);
        ASSERT_TRUE(h.write_line(json{{"id", id}, {"cmd", "network_test_connection"}, {"args", json::object()}}.dump()));
        const json answer = h.until(HarnessChild::answers(id));
        if (answer.is_null()) FAIL() << "no answer: the program ended with " << h.wait_exit();
        ASSERT_TRUE(answer.contains("ok") && answer["ok"].is_array()) << answer.dump();
        ASSERT_EQ(answer["ok"].size(), 4u) << answer.dump();
        for (std::size_t i = 0; i < 4; ++i) {
            const json& check = answer["ok"][i];
            const bool plain = i % 2 == 0;
            EXPECT_EQ(check["reachable"], plain) << check.dump();
            if (plain) {
                EXPECT_EQ(check["status"], 200) << check.dump();
            } else {
                ASSERT_TRUE(check["error"].is_string()) << check.dump();
                EXPECT_EQ(check["error"].get<std::string>().rfind("error sending request for url (" + site.base(), 0), 0u)
                    << check.dump();
            }
        }
    }
    EXPECT_EQ(site.requests().size(), 8u);
    h.close_stdin();
    EXPECT_EQ(h.wait_exit(), 0);
}

}  // namespace
