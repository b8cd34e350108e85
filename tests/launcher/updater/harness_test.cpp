// The update commands and the boot-check control line through the harness program, against a
// loopback HTTPS update endpoint and a loopback website.
#include <sys/wait.h>

#include <cstdlib>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/loopback_http.hpp"
#include "tests/support/updater_fixtures.hpp"

namespace vt = velmar::updater_testing;
using nlohmann::json;

namespace {

class UpdaterHarness : public ::testing::Test {
protected:
    void SetUp() override {
        key = vt::make_minisign_key(dir.path(), "release");
        exe = vt::fake_elf(120000, 'h');
        vt::write_file(dir.path() / "pkg", exe);
        signature = vt::base64(vt::minisign_sign(key, dir.path() / "pkg", false));
        updates.on("GET", "/latest.json", [this](const httplib::Request&, httplib::Response& res) {
            json doc{{"version", "1.3.0"},
                     {"notes", "n"},
                     {"platforms", {{"linux-x86_64", {{"url", updates.url("/pkg")}, {"signature", signature}}}}}};
            res.set_content(doc.dump(), "application/json");
        });
        updates.on("GET", "/pkg", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(exe, "application/octet-stream");
        });
        website.on("GET", "/api/launcher/min-version", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"minVersion":"1.10.0"})", "application/json");
        });
        self = dir.path() / "installed" / "velmar_launcher";
        std::filesystem::create_directories(self.parent_path());
        vt::write_file(self, "old");
    }

    std::vector<json> run(const std::string& input, const std::string& updater_url) {
        vt::write_file(dir.path() / "in.jsonl", input);
        const std::string bin = std::string(VELMAR_BINARY_DIR) + "/bin/velmar_harness";
        auto p = [&](const std::filesystem::path& f) { return "'" + f.string() + "'"; };
        std::string cmd = "env APPDATA=" + p(dir.path() / "r") + " LOCALAPPDATA=" + p(dir.path() / "l") +
                          " XDG_CONFIG_HOME=" + p(dir.path() / "x") + " VELMAR_WEBSITE_BASE=" + website.url("") +
                          " VELMAR_UPDATER_URL='" + updater_url + "' '" + bin + "' --updater-pubkey " +
                          key.pubkey_b64() + " --ca-file " + p(velmar::testing::test_ca().ca_cert) + " --self-path=" + p(self) +
                          " < " + p(dir.path() / "in.jsonl") + " > " + p(dir.path() / "out.jsonl") + " 2> " +
                          p(dir.path() / "err.txt");
        int status = std::system(cmd.c_str());
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << vt::read_file(dir.path() / "err.txt");
        std::vector<json> lines;
        std::istringstream out(vt::read_file(dir.path() / "out.jsonl"));
        std::string line;
        raw.clear();
        while (std::getline(out, line)) {
            raw.push_back(line);
            lines.push_back(json::parse(line));
        }
        return lines;
    }

    vt::TempDir dir;
    vt::MinisignKey key;
    std::string exe, signature;
    velmar::testing::LoopbackHttp updates{{.tls = velmar::testing::test_ca().server()}};
    velmar::testing::LoopbackHttp website;
    std::filesystem::path self;
    std::vector<std::string> raw;  // the output lines as written, keys in their order
};

}  // namespace

TEST_F(UpdaterHarness, BootCheckInstallsAndRestarts) {
    auto lines = run("{\"id\":1,\"cmd\":\"updater_status\"}\n{\"ctl\":\"update_boot_check\"}\n", updates.url("/latest.json"));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(raw[0],
              R"({"id":1,"ok":{"current_version":"1.2.0","available_version":null,"notes":null,"min_version_violation":false,)"
              R"("auto_installing":false,"installing":false,"bytes_done":0,"bytes_total":null,"finished":false,"error":null}})");
    bool available = false, answered = false;
    int restart_at = -1, finished_at = -1;
    for (int i = 0; i < static_cast<int>(lines.size()); ++i) {
        const auto& l = lines[i];
        if (l.value("event", "") == "launcher://update-available") {
            available = true;
            EXPECT_EQ(l["payload"]["auto_installing"], true);
            EXPECT_EQ(l["payload"]["min_version_violation"], true);
        }
        if (l.value("event", "") == "launcher://update-status" && l["payload"]["finished"] == true) finished_at = i;
        if (l.value("shell", "") == "restart") restart_at = i;
        if (l.value("ctl", "") == "update_boot_check") {
            answered = true;
            EXPECT_FALSE(l.contains("err")) << l.dump();
        }
    }
    EXPECT_TRUE(available && answered);
    ASSERT_GE(finished_at, 0);
    EXPECT_GT(restart_at, finished_at);
    EXPECT_EQ(vt::read_file(self), exe);
}

TEST_F(UpdaterHarness, PlainHttpOverrideIsRejectedByBothCommands) {
    const std::string rejected =
        "VELMAR_UPDATER_URL rejected: The configured updater endpoint must use a secure protocol like `https`.";
    // One command per run: an install under way makes a concurrent check return at once.
    for (const char* cmd : {"updater_check", "updater_install_now"}) {
        auto lines = run(std::string("{\"id\":1,\"cmd\":\"") + cmd + "\"}\n", "http://127.0.0.1:9/latest.json");
        bool refused = false;
        for (const auto& l : lines) {
            if (l.contains("id")) refused = l.value("err", "") == rejected;
            EXPECT_NE(l.value("shell", ""), "restart");
        }
        EXPECT_TRUE(refused) << cmd << ": " << (lines.empty() ? "" : lines.back().dump());
    }
    EXPECT_EQ(vt::read_file(self), "old");
}
