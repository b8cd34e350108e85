// The general commands in the real harness program: registered, logging into the log folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/foundation_fixtures.hpp"

namespace {

using nlohmann::json;
using velmar::testing::read_file;
using velmar::testing::TempDir;

std::vector<json> run_harness(const TempDir& dir, const std::string& input) {
    velmar::testing::write_file(dir / "in.jsonl", input);
    const std::string bin = std::string(VELMAR_BINARY_DIR) + "/bin/velmar_harness";
    const std::string cmd = "env -u VELMAR_WEBSITE_BASE -u VELMAR_LAUNCHER_LOG APPDATA='" + (dir / "r").string() +
                            "' LOCALAPPDATA='" + (dir / "l").string() + "' XDG_CONFIG_HOME='" + (dir / "x").string() +
                            "' '" + bin + "' < '" + (dir / "in.jsonl").string() + "' > '" + (dir / "out.jsonl").string() +
                            "' 2> '" + (dir / "err.txt").string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    std::vector<json> out;
    std::istringstream in(read_file(dir / "out.jsonl"));
    std::string line;
    while (std::getline(in, line)) out.push_back(json::parse(line));
    return out;
}

json answer(const std::vector<json>& lines, int id) {
    for (const auto& l : lines)
        if (l.contains("id") && l["id"] == id) return l;
    return nullptr;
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
