// The general commands in the real harness program: registered, logging into the log folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/foundation_fixtures.hpp"
#include "tests/support/harness_process.hpp"

namespace {

using nlohmann::json;
using velmar::testing::read_file;
using velmar::testing::TempDir;

std::vector<json> run_harness(const TempDir& dir, const std::string& input) {
    velmar::testing::HarnessChild::Options options;
    options.unset = {"VELMAR_WEBSITE_BASE", "VELMAR_LAUNCHER_LOG"};
    options.env = {"APPDATA=" + (dir / "r").string(), "LOCALAPPDATA=" + (dir / "l").string(),
                   "XDG_CONFIG_HOME=" + (dir / "x").string()};
    return velmar::testing::HarnessChild::run_to_end(std::move(options), input);
}

json answer(const std::vector<json>& lines, int id) {
    const auto found = std::ranges::find_if(lines, velmar::testing::HarnessChild::answers(id));
    return found == lines.end() ? json(nullptr) : *found;
}

}  // namespace

TEST(HarnessGeneral, LogViewerSession) {
    TempDir dir;
    const std::string input =
        R"({"id":1,"cmd":"log_from_webview","args":{"payload":{"level":"warn","message":"poll failed","fields":{"password":"p"}}}})" "\n"
        R"({"id":2,"cmd":"log_set_level","args":{"level":" debug "}})" "\n"
        R"({"ctl":"sleep","ms":300})" "\n"
        R"({"id":3,"cmd":"log_recent","args":{"args":{"limit":2}}})" "\n"
        R"({"id":4,"cmd":"log_open_folder"})" "\n"
        R"({"id":5,"cmd":"log_wipe"})" "\n"
        R"({"id":6,"cmd":"about_info"})" "\n";
    auto lines = run_harness(dir, input);
    EXPECT_EQ(answer(lines, 1)["ok"], nullptr);
    EXPECT_EQ(answer(lines, 2)["ok"], "debug");

    const json recent = answer(lines, 3)["ok"];
    ASSERT_EQ(recent.size(), 2u) << recent.dump();
    EXPECT_EQ(recent[0]["src"], "webview");
    EXPECT_EQ(recent[0]["msg"], "poll failed");
    EXPECT_EQ(recent[0]["fields"]["fields"], R"({"password":"***redacted***"})");
    EXPECT_EQ(recent[1]["msg"], "log level updated");
    EXPECT_EQ(recent[1]["fields"]["new_filter"], "debug");

    const std::string folder = (dir / "l" / "Velmar" / "logs").string();
    bool opened = false;
    for (const auto& l : lines)
        if (l.contains("shell") && l["shell"] == "open_path") opened = l["args"] == json::array({folder});
    EXPECT_TRUE(opened);
    EXPECT_EQ(answer(lines, 5)["ok"], 1);
    EXPECT_EQ(answer(lines, 6)["ok"]["name"], "Nerith");
}

// log_recent's record refuses a key of its own given twice; the rest of a page's call reads as before
// (keys it does not know, a key twice deeper inside, the other commands' arguments: the last one given).
TEST(HarnessGeneral, LogRecentRefusesAKeyGivenTwice) {
    TempDir dir;
    const struct {
        std::string args;
        std::string error;  // empty: answered
    } cases[] = {
        {R"({"args":{"limit":1,"limit":3}})", "invalid args `args` for command `log_recent`: duplicate field `limit`"},
        {R"({"args":{"after":"2020","limit":5,"after":null}})",
         "invalid args `args` for command `log_recent`: duplicate field `after`"},
        {R"({"args":{"limit":1,"other":1,"other":2}})", ""},
        {R"({"args":{"limit":1,"inner":{"limit":1,"limit":2}}})", ""},
        {R"({"args":{"limit":1}})", ""},
    };
    std::string input;
    int id = 0;
    for (const auto& c : cases) input += R"({"id":)" + std::to_string(++id) + R"(,"cmd":"log_recent","args":)" + c.args + "}\n";
    input += R"({"id":100,"cmd":"log_from_webview","args":{"payload":{"level":"warn","message":"first","message":"last"}}})" "\n";
    auto lines = run_harness(dir, input);
    id = 0;
    for (const auto& c : cases) {
        const json a = answer(lines, ++id);
        if (c.error.empty()) EXPECT_TRUE(a.contains("ok") && a["ok"].is_array()) << c.args << " " << a.dump();
        else EXPECT_EQ(a["err"], c.error) << c.args;
    }
    EXPECT_EQ(answer(lines, 100)["ok"], nullptr);
    std::string logged;
    for (const auto& f : std::filesystem::directory_iterator(dir / "l" / "Velmar" / "logs")) logged += read_file(f.path());
    EXPECT_NE(logged.find(R"("message":"last")"), std::string::npos) << logged;
}

namespace {

// After a wipe, the next line lands in a file of the day again and the viewer reads it back, in the
// real program with its writer thread holding the old file open.
TEST(HarnessGeneral, TheNextLineAfterAWipeIsInADayFileAndReadBack) {
    TempDir dir;
    velmar::testing::HarnessChild::Options options;
    options.unset = {"VELMAR_WEBSITE_BASE", "VELMAR_LAUNCHER_LOG"};
    options.env = {"APPDATA=" + (dir / "r").string(), "LOCALAPPDATA=" + (dir / "l").string()};
    velmar::testing::HarnessChild h(std::move(options));
    auto reply = [&](int id) { return h.until(velmar::testing::HarnessChild::answers(id)); };
    auto recent_messages = [&](int id) {
        h.write_line(R"({"id":)" + std::to_string(id) + R"(,"cmd":"log_recent","args":{"args":{}}})");
        const json records = reply(id)["ok"];
        std::vector<std::string> out;
        for (const auto& r : records) out.push_back(r["msg"].get<std::string>());
        return out;
    };
    auto utc_day = [] {
        std::time_t now = std::time(nullptr);
        std::tm tm {};
        ::gmtime_r(&now, &tm);
        char buf[16];
        std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
        return std::string(buf);
    };
    const std::string day_before = utc_day();
    const auto folder = dir / "l" / "Velmar" / "logs";

    h.write_line(R"({"id":1,"cmd":"log_from_webview","args":{"payload":{"level":"warn","message":"before"}}})");
    ASSERT_EQ(reply(1)["ok"], nullptr);
    h.write_line(R"({"id":2,"cmd":"log_wipe"})");
    ASSERT_GE(reply(2)["ok"].get<int>(), 1);
    h.write_line(R"({"id":3,"cmd":"log_from_webview","args":{"payload":{"level":"warn","message":"after the wipe"}}})");
    ASSERT_EQ(reply(3)["ok"], nullptr);

    // The writer is a thread of its own: wait for the line to be read back.
    std::vector<std::string> seen;
    for (int id = 10; id < 10000; ++id) {
        seen = recent_messages(id);
        if (std::find(seen.begin(), seen.end(), "after the wipe") != seen.end()) break;
    }
    EXPECT_EQ(seen, std::vector<std::string>{"after the wipe"});
    const std::string in_day = read_file(folder / ("launcher.log." + day_before)) + read_file(folder / ("launcher.log." + utc_day()));
    EXPECT_NE(in_day.find("after the wipe"), std::string::npos);
}

}  // namespace
