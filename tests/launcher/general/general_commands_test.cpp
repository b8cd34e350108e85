// The general commands through the command table, with the real file logger in a temporary folder.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "launcher/command_set/all_commands.hpp"
#include "launcher/dispatch/command_table.hpp"
#include "launcher/harness/recording_desktop.hpp"
#include "launcher/logging/log.hpp"
#include "launcher/http/engine.hpp"
#include "launcher/runtime/runtime.hpp"
#include "launcher/settings/store.hpp"
#include "launcher/state/app_state.hpp"
#include "tests/support/app_fixtures.hpp"
#include "tests/support/foundation_fixtures.hpp"
#include "tests/support/loopback_http.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace velmar;

namespace {

// A temporary LOCALAPPDATA, so log_dir() points into it.
struct Fixture : ::testing::Test {
    velmar::testing::TempDir root;
    velmar::testing::ScopedEnv local{"LOCALAPPDATA", root.path().string()};
    std::shared_ptr<harness::RecordingDesktop> desktop = std::make_shared<harness::RecordingDesktop>();
    App app;
    CommandTable table;

    void SetUp() override {
        auto store = std::make_shared<SettingsStore>(root / "launcher-settings.json", default_settings());
        app.state = std::make_shared<AppState>(store);
        app.desktop = desktop;
        register_all_commands(table);
    }

    fs::path logs() const { return log::log_dir().value(); }

    CommandResult call(const std::string& name, json args = json::object()) {
        return velmar::testing::invoke_command(table, app, name, std::move(args));
    }

    std::vector<std::string> messages(json args = {{"args", json::object()}}) {
        auto r = call("log_recent", std::move(args));
        EXPECT_TRUE(r.ok());
        std::vector<std::string> out;
        for (const auto& rec : *r) out.push_back(rec["msg"].get<std::string>());
        return out;
    }

    log::LogGuard start_logging(const std::string& filter) {
        auto f = log::parse_filter(filter);
        EXPECT_TRUE(f.ok());
        log::LogOptions o;
        o.stdout_copy = false;
        o.filter = *f;
        auto g = log::init_logging(std::move(o));
        EXPECT_TRUE(g.active());
        return g;
    }
};

}  // namespace

TEST_F(Fixture, TheSixCommandsAreRegisteredWhereTheyRun) {
    for (const char* n : {"about_info", "log_recent", "log_set_level", "log_open_folder", "log_wipe", "log_from_webview"})
        EXPECT_EQ(table.runs_on(n), CommandTable::RunsOn::EventLoop) << n;
    EXPECT_EQ(table.runs_on("network_test_connection"), CommandTable::RunsOn::Task);
}

TEST_F(Fixture, SetLevelTextsAndTheUpdatedLine) {
    auto guard = start_logging("info");
    struct Case {
        const char* in;
        std::optional<std::string> reply;  // else the error
        std::string error;
    };
    const std::vector<Case> cases = {
        {"  debug \t", "debug", ""},
        {"   ", std::nullopt, "empty level"},
        {"velmar_launcher_lib::http=debug,info", "velmar_launcher_lib::http=debug,info", ""},
        {"warn", "warn", ""},
    };
    for (const auto& c : cases) {
        auto r = call("log_set_level", {{"level", c.in}});
        if (c.reply) {
            ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message();
            EXPECT_EQ(*r, *c.reply);
        } else {
            ASSERT_FALSE(r.ok()) << c.in;
            EXPECT_EQ(r.error().message(), c.error);
        }
    }
    auto bad = call("log_set_level", {{"level", "velmar=loud"}});
    ASSERT_FALSE(bad.ok());
    EXPECT_TRUE(bad.error().message().starts_with("invalid filter `velmar=loud`: ")) << bad.error().message();
    EXPECT_EQ(log::current_filter_text(), "warn");  // the failed call left the filter alone
    guard.flush();

    // Three "log level updated" lines: the one under "warn" did not pass its own filter.
    auto recs = call("log_recent", {{"args", json::object()}});
    ASSERT_TRUE(recs.ok());
    std::vector<std::string> filters;
    for (const auto& rec : *recs) {
        EXPECT_EQ(rec["msg"], "log level updated");
        EXPECT_EQ(rec["src"], "settings");
        EXPECT_EQ(rec["level"], "info");
        filters.push_back(rec["fields"]["new_filter"].get<std::string>());
    }
    EXPECT_EQ(filters, (std::vector<std::string>{"debug", "velmar_launcher_lib::http=debug,info"}));
}

TEST_F(Fixture, SetLevelAfterTheLoggerIsGone) {
    { auto guard = start_logging("info"); }
    auto r = call("log_set_level", {{"level", "debug"}});
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().message().starts_with("reload failed: ")) << r.error().message();
}

// Once a logger was installed the process keeps its filter handle: the call runs in a fresh copy of this
// program (started for this test alone), where no logger ever was.
TEST_F(Fixture, SetLevelWithoutLogging) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const bool fresh = !log::log_filter_handle().installed();
            auto r = call("log_set_level", {{"level", "debug"}});
            std::fprintf(stderr, "[%s] %s\n", fresh ? "fresh" : "logger installed", r.ok() ? "ok" : r.error().message().c_str());
            fs::remove_all(root.path());  // exit() leaves the fixture's members alone
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "\\[fresh\\] tracing not initialised");
}

TEST_F(Fixture, PageLinesReadBackAndLauncherLinesSurviveAWipe) {
    auto guard = start_logging("info");
    ASSERT_TRUE(call("log_from_webview", {{"payload", {{"level", "warn"}, {"message", "game_play failed for bob@example.com"},
                                                       {"fields", {{"error", "boom"}, {"email", "bob@example.com"}, {"n", 4}}}}}})
                    .ok());
    ASSERT_TRUE(call("log_from_webview", {{"payload", {{"level", "debug"}, {"message", "hidden by info"}}}}).ok());
    guard.flush();
    auto recs = call("log_recent", {{"args", {{"limit", 10}}}});
    ASSERT_TRUE(recs.ok());
    ASSERT_EQ(recs->size(), 1u);
    const auto& rec = (*recs)[0];
    EXPECT_EQ(rec["src"], "webview");
    EXPECT_EQ(rec["level"], "warn");
    EXPECT_EQ(rec["msg"], "game_play failed for ***redacted***");
    EXPECT_EQ(rec["fields"].dump(), R"({"fields":"{\"email\":\"***redacted***\",\"error\":\"boom\",\"n\":4}"})");

    // The wipe removes the day's file while the writer holds it; new lines still reach a file we read.
    auto wiped = call("log_wipe");
    ASSERT_TRUE(wiped.ok());
    EXPECT_EQ(*wiped, 1);
    EXPECT_TRUE(messages().empty());
    log::info("velmar_launcher_lib::game", "after the wipe", {{"target", "game"}});
    guard.flush();
    EXPECT_EQ(messages(), std::vector<std::string>{"after the wipe"});
}

// A line logged a moment before a wipe is gone with it: it must not come back in a new file once
// the writer gets to it.
TEST_F(Fixture, ALineLoggedJustBeforeAWipeGoesWithIt) {
    auto guard = start_logging("info");
    for (int round = 0; round < 50; ++round) {
        log::info("velmar_launcher_lib::game", "before the wipe", {{"target", "game"}});
        ASSERT_TRUE(call("log_wipe").ok());
        guard.flush();
        ASSERT_TRUE(messages().empty()) << "round " << round;
    }
}

// The page relays a website's error text whole (its error page inside "server returned 502: ..."):
// the launcher's log line keeps at most 2 KiB of each text and notes its length.
TEST_F(Fixture, PageLogTextsAreBounded) {
    auto guard = start_logging("info");
    const std::string page = "server returned 502: " + std::string(200 * 1024, 'x');
    ASSERT_TRUE(call("log_from_webview", {{"payload", {{"level", "warn"}, {"message", page},
                                                       {"fields", {{"path", "/api/news"}, {"error", page}}}}}})
                    .ok());
    guard.flush();
    auto recs = call("log_recent", {{"args", {{"limit", 10}}}});
    ASSERT_TRUE(recs.ok());
    ASSERT_EQ(recs->size(), 1u);
    const std::string note = "… [cut: " + std::to_string(page.size()) + " bytes in all]";
    const std::string msg = (*recs)[0]["msg"];
    EXPECT_EQ(msg, page.substr(0, 2048) + note);
    const auto fields = json::parse((*recs)[0]["fields"]["fields"].get<std::string>());
    EXPECT_EQ(fields["path"], "/api/news");
    EXPECT_EQ(fields["error"], page.substr(0, 2048) + note);
    std::uintmax_t bytes = 0;
    for (const auto& e : fs::directory_iterator(logs())) bytes += fs::file_size(e.path());
    EXPECT_LT(bytes, 8000u);
}

TEST_F(Fixture, ArgumentErrorsComeFromTheTable) {
    auto missing = call("log_from_webview", {{"payload", {{"level", "warn"}}}});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "invalid args `payload` for command `log_from_webview`: missing field `message`");
    auto bad_limit = call("log_recent", {{"args", {{"limit", -3}}}});
    ASSERT_FALSE(bad_limit.ok());
    EXPECT_EQ(bad_limit.error().message(),
              "invalid args `args` for command `log_recent`: invalid value: integer `-3`, expected u64");
    EXPECT_FALSE(call("log_recent").ok());
}

TEST_F(Fixture, OpenFolderCreatesItAndReportsTheOpenerError) {
    ASSERT_FALSE(fs::exists(logs()));
    auto r = call("log_open_folder");
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->is_null());
    EXPECT_TRUE(fs::is_directory(logs()));
    ASSERT_EQ(desktop->args_of("open_path"), std::vector<nlohmann::ordered_json>{nlohmann::ordered_json::array({logs().string()})});
    desktop->fail("open_path", "no file browser");
    auto failed = call("log_open_folder");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), "no file browser");
}

TEST_F(Fixture, EmptyFolderReplies) {
    EXPECT_EQ(*call("log_wipe"), 0);
    EXPECT_EQ(*call("log_recent", {{"args", json::object()}}), nlohmann::ordered_json::array());
    auto about = call("about_info");
    ASSERT_TRUE(about.ok());
    EXPECT_EQ((*about)["os"], "linux");
}

TEST_F(Fixture, ConnectionTestRunsAsATaskWithTheSettingsProxy) {
    velmar::testing::LoopbackHttp srv;
    srv.on("GET", ".*", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });

    const std::string base = srv.base();
    ::setenv("VELMAR_WEBSITE_BASE", base.c_str(), 1);
    ::setenv("VELMAR_UPDATER_URL", (base + "/u.json").c_str(), 1);
    ::setenv("VELMAR_GAME_MANIFEST_URL", (base + "/manifest-latest.json").c_str(), 1);
    // A proxy in the environment that does not exist: "none" must ignore it.
    ::setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
    auto s = default_settings();
    s.network.proxy_mode = "none";
    app.state->settings->replace(s);

    Runtime rt(2, 2);
    app.runtime = &rt;
    app.http = http::make_engine(rt);
    auto r = call("network_test_connection");
    ::unsetenv("VELMAR_WEBSITE_BASE");
    ::unsetenv("VELMAR_UPDATER_URL");
    ::unsetenv("VELMAR_GAME_MANIFEST_URL");
    ::unsetenv("HTTP_PROXY");
    rt.join();

    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_EQ(r->size(), 4u);
    for (const auto& c : *r) {
        EXPECT_EQ(c["reachable"], true) << c.dump();
        EXPECT_EQ(c["status"], 200);
    }
    EXPECT_EQ((*r)[3]["url"], base + "/manifest-latest.json");
}
