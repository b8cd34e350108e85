// game_install through the harness program, against nginx, with the test's own manifest key.
#include <gtest/gtest.h>

#include "tests/support/harness_process.hpp"
#include "common/manifest.hpp"
#include "tests/support/install_fixtures.hpp"
#include "tests/support/special_files.hpp"

namespace velmar {
namespace {

namespace fs = std::filesystem;
using namespace velmar::testing;
using velmar::testing::HarnessChild;
using nlohmann::json;

std::vector<json> run_harness(const TempDir& dir, const std::string& input, std::vector<std::string> env,
                              std::vector<std::string> flags) {
    HarnessChild::Options options;
    options.unset = {"VELMAR_WEBSITE_BASE"};
    options.env = {"APPDATA=" + (dir / "r").string(), "LOCALAPPDATA=" + (dir / "l").string()};
    options.env.insert(options.env.end(), env.begin(), env.end());
    options.args = std::move(flags);
    return HarnessChild::run_to_end(std::move(options), input);
}

// A three-file release published on nginx under `work`, and the environment that points the harness at
// it and installs into work/game.
std::vector<std::string> publish_and_point_at(const TempDir& work, const Nginx& nginx, const SigningKey& key,
                                              const std::string& swf) {
    GameBuild build;
    build.shared["VavurInvoker.swf"] = swf;
    build.shared["ui/a.xml"] = "<a/>";
    build.windows["Vavur.exe"] = "exe";
    publish_release(pack_release(build, work.path(), "3.1.4", nginx.base() + "/store/", key), work / "web");
    return {"VELMAR_GAME_INSTALL_DIR=" + (work / "game").string(),
            "VELMAR_GAME_MANIFEST_URL=" + nginx.base() + "/manifest-latest.json",
            "VELMAR_UI_CACHE_DIR=" + (work / "ui").string()};
}

TEST(HarnessInstall, GameInstallRepliesNullAfterItsEventsAndReportsFailures) {
    TempDir work;
    Nginx nginx(work / "web");
    auto key = make_signing_key();
    const std::vector<std::string> env = publish_and_point_at(work, nginx, key, "swf");
    auto lines = run_harness(work, "{\"id\":1,\"cmd\":\"game_install\",\"args\":{\"channel\":\"live\"}}\n", env,
                             {"--manifest-pubkey", key.public_hex});
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), json::parse(R"({"id":1,"ok":null})"));
    std::vector<std::string> kinds;
    for (const auto& l : lines)
        if (l.contains("event") && l["event"] == "game://status") kinds.push_back(l["payload"]["state"]["kind"]);
    ASSERT_GE(kinds.size(), 3u);
    EXPECT_EQ(kinds.front(), "downloading");
    EXPECT_EQ(kinds[kinds.size() - 2], "verifying");
    EXPECT_EQ(kinds.back(), "ready");
    EXPECT_EQ(read_file(work / "game/app/Vavur.exe"), "exe");

    // A named pipe where the cached bundle should be, and a game file gone: the repair fetches the
    // bundle again, never waiting on the pipe.
    const auto installed = parse_manifest_json(read_file(work / "game/installed-manifest.json"));
    ASSERT_TRUE(installed.ok() && !installed->bundles.empty());
    const std::string bundle = installed->bundles.front().hash.str();
    const fs::path at = work / "game/_cas" / bundle.substr(3, 2) / bundle.substr(3);
    make_not_a_file(at, NotAFile::pipe);
    fs::remove(work / "game/app/Vavur.exe");
    auto repaired = run_harness(work, "{\"id\":3,\"cmd\":\"game_install\",\"args\":{}}\n", env,
                                {"--manifest-pubkey", key.public_hex});
    ASSERT_FALSE(repaired.empty());
    EXPECT_EQ(repaired.back(), json::parse(R"({"id":3,"ok":null})"));
    EXPECT_EQ(read_file(work / "game/app/Vavur.exe"), "exe");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(at)));

    // The built-in key does not accept the test's release: the command fails with that text, after
    // an error event carrying the same message.
    TempDir other;
    auto refused = run_harness(other, "{\"id\":2,\"cmd\":\"game_install\",\"args\":{}}\n",
                               {"VELMAR_GAME_INSTALL_DIR=" + (other / "game").string(),
                                "VELMAR_GAME_MANIFEST_URL=" + nginx.base() + "/manifest-latest.json"},
                               {});
    ASSERT_EQ(refused.size(), 2u);
    EXPECT_EQ(refused[0]["payload"]["state"], json::parse(R"({"kind":"error","message":"manifest signature verify failed"})"));
    EXPECT_EQ(refused[0]["payload"]["channel"], "live");
    EXPECT_EQ(refused[1], json::parse(R"({"id":2,"err":"manifest signature verify failed"})"));
}

// Through the program itself: a file where the object cache's folder should be is replaced by the
// folder, and the repair's progress events count up.
TEST(HarnessInstall, AFileInTheCachesPlaceIsReplacedByTheRepair) {
    TempDir work;
    Nginx nginx(work / "web");
    auto key = make_signing_key();
    const std::string swf = pseudo_random_bytes(1'500'000, 7);  // chunked
    const std::vector<std::string> env = publish_and_point_at(work, nginx, key, swf);
    const std::vector<std::string> flags = {"--manifest-pubkey", key.public_hex};
    ASSERT_EQ(run_harness(work, "{\"id\":1,\"cmd\":\"game_install\",\"args\":{}}\n", env, flags).back(),
              json::parse(R"({"id":1,"ok":null})"));

    make_not_a_folder(work / "game/_cas", NotAFolder::file);
    fs::remove(work / "game/app/VavurInvoker.swf");
    auto lines = run_harness(work, "{\"id\":2,\"cmd\":\"game_install\",\"args\":{}}\n", env, flags);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), json::parse(R"({"id":2,"ok":null})"));
    EXPECT_EQ(read_file(work / "game/app/VavurInvoker.swf"), swf);
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(work / "game/_cas")));
    std::vector<std::uint32_t> counts;
    for (const auto& l : lines)
        if (l.contains("event") && l["event"] == "game://status" && l["payload"]["progress"].is_object())
            counts.push_back(l["payload"]["progress"]["chunksDone"].get<std::uint32_t>());
    ASSERT_GE(counts.size(), 3u);
    for (std::size_t i = 0; i < counts.size(); ++i) EXPECT_EQ(counts[i], i) << "event " << i;
}

}  // namespace
}  // namespace velmar
