// The built harness under faults, against nginx: an update killed with SIGKILL at several moments, and
// two launcher processes installing into one root at once.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>

#include "common/manifest.hpp"
#include "tests/launcher/game/store_fixture.hpp"
#include "tests/support/harness_process.hpp"
#include "tests/support/install_fixtures.hpp"

namespace velmar {
namespace {

namespace fs = std::filesystem;
using namespace velmar::testing;
using nlohmann::json;

// One version of the archive "data/pack.tar": a folder "pack" of many small files and one large one,
// and a few entries beside it. Versions share the entry names beside "pack" and none inside it.
struct PackVersion {
    std::vector<std::pair<std::string, std::string>> files;
    std::string tar;
};
PackVersion pack_version(int v) {
    PackVersion p;
    const std::string tag = "v" + std::to_string(v);
    for (int i = 0; i < 2500; ++i)
        p.files.emplace_back("pack/" + tag + "-" + std::to_string(i) + ".dat", pseudo_random_bytes(1500, 1000 * v + i));
    p.files.emplace_back("pack/" + tag + "-large.bin", pseudo_random_bytes(12 << 20, 77 + v));
    for (int i = 0; i < 40; ++i) p.files.emplace_back("top-" + std::to_string(i) + ".txt", tag + " top " + std::to_string(i));
    std::vector<content_test::TarEntry> entries;
    for (const auto& [name, bytes] : p.files) entries.emplace_back(name, content_test::TarEntry::Kind::File, bytes);
    p.tar = content_test::make_tar(entries);
    return p;
}

GameBuild build_with(const PackVersion& pack, int v) {
    GameBuild b;
    b.shared["VavurInvoker.swf"] = "swf " + std::to_string(v);
    b.shared["data/pack.tar"] = pack.tar;
    b.windows["Vavur.exe"] = "exe";
    return b;
}

bool entry_exists(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

bool any_entry(const fs::path& dir, const std::function<bool(const std::string&)>& pred) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (pred(it->path().filename().string())) return true;
    return false;
}

// Scratch entries the launcher makes; none may stay once a run has completed.
std::vector<std::string> scratch_left(const fs::path& root) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.ends_with(".velmar-tmp") || name.ends_with(".velmar-untar") || name.ends_with(".tmp") ||
            name == ".velmar-install.lock")
            out.push_back(fs::relative(it->path(), root).string());
    }
    return out;
}

class HarnessFaults : public ::testing::Test {
protected:
    HarnessFaults() : nginx(work / "web") {}

    HarnessChild::Options options(const fs::path& game, const std::string& web_dir = "",
                                  const std::string& roaming = "roaming") const {
        HarnessChild::Options o;
        o.unset = {"VELMAR_WEBSITE_BASE"};
        o.env = {"APPDATA=" + (work / roaming).string(), "LOCALAPPDATA=" + (work / "local").string(),
                 "VELMAR_GAME_INSTALL_DIR=" + game.string(),
                 "VELMAR_GAME_MANIFEST_URL=" + nginx.base() + web_dir + "/manifest-latest.json",
                 "VELMAR_UI_CACHE_DIR=" + (work / "ui").string()};
        o.args = {"--manifest-pubkey", key.public_hex};
        return o;
    }
    // One game_install to its reply; the reply line.
    json install(const fs::path& game, const std::string& web_dir = "") {
        HarnessChild h(options(game, web_dir));
        h.write_line(R"({"id":1,"cmd":"game_install","args":{}})");
        return h.until([](const json& l) { return l.contains("id"); }, std::chrono::minutes(3));
    }
    std::string installed_version(const fs::path& game) const {
        auto m = parse_manifest_json(read_file(game / "installed-manifest.json"));
        return m.ok() ? m->version : "";
    }

    TempDir work;
    SigningKey key = make_signing_key();
    Nginx nginx;
};

// An update that changes a tar archive, killed at several moments: the next run leaves the unpacked
// content equal to the new archive's, with nothing of the killed run left over.
TEST_F(HarnessFaults, ArchiveUpdateKilledAtAnyMomentIsMadeWholeByTheNextRun) {
    const PackVersion p1 = pack_version(1), p2 = pack_version(2);
    const auto m1 = pack_release(build_with(p1, 1), work / "v1", "1.0.0", nginx.base() + "/store/", key);
    const auto m2 = pack_release(build_with(p2, 2), work / "v2", "2.0.0", nginx.base() + "/store/", key);

    struct Moment {
        const char* name;
        // Seen on the disk of the game folder (or in the harness's output) just before the kill.
        std::function<bool(const fs::path& data, HarnessChild& h)> reached;
    };
    const Moment moments[] = {
        {"reassembly has started", [](const fs::path&, HarnessChild& h) {
             return !h.until([](const json& l) { return l.value("event", "") == "game://status" &&
                                                        l["payload"]["state"]["kind"] == "verifying"; },
                             std::chrono::milliseconds(5))
                         .is_null();
         }},
        {"the new archive is being written", [](const fs::path& data, HarnessChild&) {
             return any_entry(data, [](const std::string& n) { return n.starts_with(".pack.tar.") && n.ends_with(".velmar-tmp"); });
         }},
        {"the new archive is being unpacked", [](const fs::path& data, HarnessChild&) {
             return entry_exists(data / ".pack.tar.velmar-untar/pack");
         }},
        {"its large file is being unpacked", [](const fs::path& data, HarnessChild&) {
             return entry_exists(data / ".pack.tar.velmar-untar/pack/v2-large.bin");
         }},
        // Entries leave the staging folder in the order it lists them, which differs from one file
        // system to another: no single entry is waited for.
        {"its first entries are published", [](const fs::path& data, HarnessChild&) {
             if (!entry_exists(data / ".pack.tar.velmar-untar")) return false;
             if (entry_exists(data / "pack/v2-large.bin")) return true;
             for (int i = 0; i < 40; ++i)
                 if (read_file(data / ("top-" + std::to_string(i) + ".txt")).starts_with("v2 ")) return true;
             return false;
         }},
        {"the old folder it replaces is being removed", [](const fs::path& data, HarnessChild&) {
             // Seen early through a sample of the old folder's files.
             if (!entry_exists(data / ".pack.tar.velmar-untar")) return false;
             if (!entry_exists(data / "pack/v1-large.bin")) return true;
             for (int i = 0; i < 2500; i += 100)
                 if (!entry_exists(data / ("pack/v1-" + std::to_string(i) + ".dat"))) return true;
             return false;
         }},
    };
    for (const auto& moment : moments) {
        SCOPED_TRACE(moment.name);
        const fs::path game = work / "game";
        fs::remove_all(game);
        publish_release(m1, work / "web");
        ASSERT_EQ(install(game), json::parse(R"({"id":1,"ok":null})"));
        ASSERT_EQ(installed_version(game), "1.0.0");

        publish_release(m2, work / "web");
        {
            HarnessChild h(options(game));
            h.write_line(R"({"id":1,"cmd":"game_install","args":{}})");
            // Looked for without a pause between looks: some moments are short.
            const bool reached = eventually([&] { return moment.reached(game / "app/data", h); }, std::chrono::minutes(2), [] {});
            ASSERT_TRUE(reached) << (h.lines().empty() ? std::string("no output") : h.lines().back().dump());
            ASSERT_EQ(::kill(h.pid(), SIGKILL), 0);
            EXPECT_EQ(h.wait_exit(), -1);
        }
        // The kill came before the run could finish.
        EXPECT_EQ(installed_version(game), "1.0.0");

        ASSERT_EQ(install(game), json::parse(R"({"id":1,"ok":null})"));
        EXPECT_EQ(installed_version(game), "2.0.0");
        EXPECT_EQ(read_file(game / "app/data/pack.tar"), p2.tar);
        std::map<std::string, std::string> expected;
        for (const auto& [name, bytes] : p2.files) expected[name] = bytes;
        auto unpacked = read_tree(game / "app/data");
        unpacked.erase("pack.tar");
        EXPECT_TRUE(unpacked == expected) << unpacked.size() << " files unpacked, " << expected.size() << " expected";
        EXPECT_EQ(scratch_left(game), std::vector<std::string>{});
    }
}

// Two launcher processes installing two releases into one root: the second waits for the first, and
// the root ends up holding exactly the release of the run that finished last.
TEST_F(HarnessFaults, TwoProcessesInstallingIntoOneRootTakeTurns) {
    GameBuild v1, v2;
    for (int i = 0; i < 300; ++i) {
        v1.shared["data/f" + std::to_string(i) + ".bin"] = pseudo_random_bytes(9000, i);
        v2.shared["data/f" + std::to_string(i) + ".bin"] = pseudo_random_bytes(9000, 5000 + i);
    }
    v1.shared["data/large.bin"] = pseudo_random_bytes(6 << 20, 1);
    v2.shared["data/large.bin"] = pseudo_random_bytes(6 << 20, 2);
    v1.windows["Vavur.exe"] = "exe 1";
    v2.windows["Vavur.exe"] = "exe 2";
    publish_release(pack_release(v1, work / "p1", "1.0.0", nginx.base() + "/one/store/", key), work / "web/one");
    publish_release(pack_release(v2, work / "p2", "2.0.0", nginx.base() + "/two/store/", key), work / "web/two");
    // The first run is held to 1 MiB/s, so that the second meets it on the root.
    write_file(work / "slow/com.velmar.launcher/launcher-settings.json", R"({"network":{"bandwidthMbps":1}})");

    const fs::path game = work / "game";
    HarnessChild first(options(game, "/one", "slow"));
    first.write_line(R"({"id":1,"cmd":"game_install","args":{}})");
    ASSERT_FALSE(first.until([](const json& l) { return l.value("event", "") == "game://status" &&
                                                        l["payload"]["progress"].is_object() &&
                                                        l["payload"]["progress"]["chunksDone"].get<int>() > 0; },
                             std::chrono::minutes(1))
                     .is_null());
    HarnessChild second(options(game, "/two"));
    second.write_line(R"({"id":2,"cmd":"game_install","args":{}})");

    // The second says in its log that it waits for the root.
    ASSERT_TRUE(eventually(
        [&] {
            for (const auto& l : log_lines_in(work / "local/Velmar/logs"))
                if (l["fields"].value("message", "").starts_with("install root is in use by another launcher")) return true;
            return false;
        },
        std::chrono::minutes(1)));

    EXPECT_EQ(first.until([](const json& l) { return l.contains("id"); }, std::chrono::minutes(2)),
              json::parse(R"({"id":1,"ok":null})"));
    EXPECT_EQ(second.until([](const json& l) { return l.contains("id"); }, std::chrono::minutes(2)),
              json::parse(R"({"id":2,"ok":null})"));
    EXPECT_EQ(installed_version(game), "2.0.0");
    auto files = read_tree(game / "app");
    files.erase("config-custom.xml");
    std::map<std::string, std::string> expected;
    for (auto& [p, b] : windows_view(v2)) expected[p.substr(4)] = b;
    EXPECT_TRUE(files == expected) << files.size() << " files, " << expected.size() << " expected";
}

}  // namespace
}  // namespace velmar
