// PLAY end to end in the headless harness: the fake game client started from a packed release talks
// to the launcher's game-client server with Apache Thrift, and its exit brings the window back.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "launcher/game/launch.hpp"
#include "launcher/game/manifest.hpp"
#include "launcher/game/paths.hpp"
#include "tests/launcher/lifecycle/lifecycle_fixture.hpp"
#include "tests/support/child_report.hpp"
#include "tests/support/harness_process.hpp"
#include "tests/support/loopback_http.hpp"
#include "tests/support/special_files.hpp"

namespace velmar::lifecycle_test {
namespace {

using testing::HarnessChild;

// velmar_harness as a child with its own home; it inherits the rest of this process's environment.
void send(HarnessChild& h, const nlohmann::json& line) { EXPECT_TRUE(h.write_line(line.dump())); }
nlohmann::json ctl(HarnessChild& h, const nlohmann::json& line) {
    send(h, line);
    return h.until([&](const nlohmann::json& l) { return l.is_object() && l.value("ctl", "") == line["ctl"]; });
}

bool status_of_kind(const nlohmann::json& l, const char* kind) {
    return l.is_object() && l.value("event", "") == "game://status" && l["payload"]["state"]["kind"] == kind;
}

TEST(HarnessPlay, TheFakeClientConnectsGetsItsTokenAndItsExitIsHandled) {
    LifecycleApp t;
    t.publish("1.0.0", default_build("1"));
    t.install();
    LoopbackHttp site;
    ScopedEnv site_env("VELMAR_WEBSITE_BASE", site.base());  // the harness inherits it
    site.reply_json("POST", "/api/launcher/game-token", 200, R"({"token":"harness-token","expiresInSeconds":120})");
    ScopedEnv dovi("FAKE_CLIENT_DOVI", "1");
    ScopedEnv code("FAKE_CLIENT_EXIT", "5");

    HarnessChild h(HarnessChild::with_home(t.dir.path() / "home"));
    auto started = ctl(h, {{"ctl", "dovi_start"}});
    ASSERT_TRUE(started.contains("port")) << started.dump();
    const auto port = started["port"].get<std::uint16_t>();

    // Before sign-in the launch is refused.
    send(h, {{"cmd", "game_play"}, {"id", 1}});
    auto refused = h.until(HarnessChild::answers(1));
    EXPECT_EQ(refused["err"], "Ta session a expiré. Reconnecte-toi dans le launcher.");

    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    auto set = ctl(h, {{"ctl", "session_set"}, {"access_token", "launcher-access"}, {"expires_at", now + 3600},
                      {"user", {{"id", 42}, {"login", "p1"}, {"nickname", "Nia"}, {"role", 0}, {"betaAccess", false}}}});
    ASSERT_FALSE(set.contains("err")) << set.dump();

    send(h, {{"cmd", "game_play"}, {"id", 2}, {"args", {{"channel", "live"}}}});
    auto reply = h.until(HarnessChild::answers(2));
    ASSERT_TRUE(reply.contains("ok")) << reply.dump();
    EXPECT_EQ(reply["ok"], nullptr);
    auto running = h.until([](const nlohmann::json& l) { return status_of_kind(l, "running"); });
    EXPECT_EQ(running["payload"]["state"], nlohmann::json({{"kind", "running"}, {"version", "1.0.0"}, {"instanceId", 0}}));

    nlohmann::json rec;
    ASSERT_TRUE(eventually([&] { return !(rec = t.client_record(0)).is_null(); }));
    EXPECT_EQ(rec["argv"], nlohmann::json({"--port=" + std::to_string(port), "--gameName=brisolde", "--gameRelease=main",
                                           "--instanceId=0", "--hash=" + std::string(game::kLauncherHash),
                                           "--canLogin=true"}));
    EXPECT_EQ(fs::path(rec["cwd"].get<std::string>()), fs::canonical(t.root() / "app"));
    ASSERT_FALSE(rec.contains("dovi_error")) << rec.dump();
    EXPECT_EQ(rec["connect"]["success"].get<std::string>().size(), 10u);
    EXPECT_EQ(rec["userInfo_get"], nlohmann::json({{"success", "p1"}})) << "the key connect gave names this session";
    EXPECT_EQ(rec["auth_getGameToken"], nlohmann::json({{"success", "harness-token"}}));
    auto seen = site.requests_to("/api/launcher/game-token");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer launcher-access");

    // The client exits: the window comes back, then the channel's fresh status.
    const std::size_t before_exit = h.lines().size();
    t.release_clients();
    auto ready = h.until([](const nlohmann::json& l) { return status_of_kind(l, "ready"); });
    ASSERT_FALSE(ready.is_null());
    EXPECT_EQ(ready["payload"]["state"]["version"], "1.0.0");
    std::vector<std::string> window;
    for (std::size_t i = before_exit; i < h.lines().size(); ++i)
        if (const auto& l = h.lines()[i]; l.is_object() && l.contains("shell") && l["shell"].get<std::string>().rfind("window_", 0) == 0)
            window.push_back(l["shell"]);
    EXPECT_EQ(window, (std::vector<std::string>{"window_show", "window_unminimize", "window_focus"}));

    // Its session is gone: a new launch gets instance 0 again.
    fs::remove(t.dir.path() / "client.0.json");
    send(h, {{"cmd", "game_play"}, {"id", 3}});
    auto again = h.until(HarnessChild::answers(3));
    EXPECT_TRUE(again.contains("ok")) << again.dump();
    auto second = h.until([](const nlohmann::json& l) { return status_of_kind(l, "running"); });
    EXPECT_EQ(second["payload"]["state"]["instanceId"], 0);
    // Its exit, before the test's folder goes away.
    EXPECT_FALSE(h.until([](const nlohmann::json& l) { return status_of_kind(l, "ready"); }).is_null());
}

// The TCP sockets a process holds ("fd -> socket:[inode]"), and whether each closes on exec.
std::map<std::string, bool> tcp_sockets_of(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    std::set<std::string> tcp;
    for (const char* table : {"/net/tcp", "/net/tcp6"}) {
        std::istringstream lines(testing::read_file(proc + table));
        std::string line;
        std::getline(lines, line);  // the heading
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string inode;
            for (int i = 0; i < 10 && fields >> inode; ++i) {
            }
            tcp.insert("socket:[" + inode + "]");
        }
    }
    std::map<std::string, bool> out;
    for (const auto& fd : fs::directory_iterator(proc + "/fd")) {
        std::error_code ec;
        const std::string target = fs::read_symlink(fd.path(), ec).string();
        if (ec || !tcp.count(target)) continue;
        std::istringstream info(testing::read_file(proc + "/fdinfo/" + fd.path().filename().string()));
        std::string key, flags;
        while (info >> key >> flags && key != "flags:") {
        }
        out[fd.path().filename().string() + " -> " + target] = (std::stoul(flags, nullptr, 8) & O_CLOEXEC) != 0;
    }
    return out;
}

// The client is handed the standard streams and nothing else, with a fresh signal state: not the
// game-client port's listener (a client that accepted on it would take the launcher's connections), not
// the connection of a website call in flight, and not the launcher's ignored SIGPIPE. The launcher's
// sockets close on exec from the start, too, for whatever else may start a program.
TEST(HarnessPlay, TheClientGetsTheStandardStreamsOnlyAndADefaultSignalState) {
    LifecycleApp t;
    GameBuild build = default_build("1");
    build.windows["Vavur.exe"] = testing::read_file(testing::child_report_program());
    t.publish("1.0.0", build);
    t.install();
    LoopbackHttp site;
    ScopedEnv site_env("VELMAR_WEBSITE_BASE", site.base());
    // A call whose reply is held: its connection is open while the client starts.
    site.stall("GET", "/api/news", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"items":[]})", "application/json");
    });
    const fs::path report = t.dir.path() / "client-report.jsonl";
    ScopedEnv report_env("VELMAR_CHILD_REPORT", report.string());

    HarnessChild h(HarnessChild::with_home(t.dir.path() / "home"));
    auto started = ctl(h, {{"ctl", "dovi_start"}});
    ASSERT_TRUE(started.contains("port")) << started.dump();
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    auto set = ctl(h, {{"ctl", "session_set"}, {"access_token", "launcher-access"}, {"expires_at", now + 3600},
                      {"user", {{"id", 42}, {"login", "p1"}, {"nickname", "Nia"}, {"role", 0}, {"betaAccess", false}}}});
    ASSERT_FALSE(set.contains("err")) << set.dump();
    send(h, {{"cmd", "api_get"}, {"id", 1}, {"args", {{"path", "/api/news"}}}});
    ASSERT_TRUE(site.wait_stalled(1));
    const auto sockets = tcp_sockets_of(h.pid());
    EXPECT_GE(sockets.size(), 2u) << "the listener and the call's connection";
    for (const auto& [socket, closes_on_exec] : sockets) EXPECT_TRUE(closes_on_exec) << socket;

    send(h, {{"cmd", "game_play"}, {"id", 2}});
    auto reply = h.until(HarnessChild::answers(2));
    ASSERT_TRUE(reply.contains("ok")) << reply.dump();
    ASSERT_TRUE(eventually([&] { return !testing::child_reports(report).empty(); }));
    const auto client = testing::child_reports(report).front();
    EXPECT_EQ(client["argv"][0], "--port=" + std::to_string(started["port"].get<int>()));
    testing::expect_fresh_start(client);
    site.release_stalled();
    EXPECT_TRUE(h.until(HarnessChild::answers(1)).contains("ok"));
    // Its exit, before the test's folder goes away.
    EXPECT_FALSE(h.until([](const nlohmann::json& l) { return status_of_kind(l, "ready"); }).is_null());
}

// PLAY's repair through the program itself: a folder where the invoker's cached bundle should be is
// fetched again, the invoker rebuilt and the client started.
TEST(HarnessPlay, TheRepairFetchesAgainABundleThatIsNoFile) {
    LifecycleApp t;
    t.publish("1.0.0", default_build("1"));
    t.install();
    auto installed = game::read_installed_manifest(t.root());
    ASSERT_TRUE(installed.ok() && *installed);
    std::string bundle;
    for (const auto& blob : (*installed)->blobs)
        for (const auto& d : blob.destinations)
            if (d.path == "app/VavurInvoker.swf") bundle = blob.bundle.value_or(ObjectId()).str();
    ASSERT_FALSE(bundle.empty());
    testing::make_not_a_file(game::object_path(t.root(), bundle), testing::NotAFile::folder);
    fs::remove(t.root() / "app/VavurInvoker.swf");

    auto options = HarnessChild::with_home(t.dir.path() / "home");
    options.args = {"--manifest-pubkey", kPublicHex};
    HarnessChild h(std::move(options));
    ASSERT_TRUE(ctl(h, {{"ctl", "dovi_start"}}).contains("port"));
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    auto set = ctl(h, {{"ctl", "session_set"}, {"access_token", "launcher-access"}, {"expires_at", now + 3600},
                      {"user", {{"id", 42}, {"login", "p1"}, {"nickname", "Nia"}, {"role", 0}, {"betaAccess", false}}}});
    ASSERT_FALSE(set.contains("err")) << set.dump();

    send(h, {{"cmd", "game_play"}, {"id", 1}});
    auto reply = h.until(HarnessChild::answers(1));
    ASSERT_TRUE(reply.contains("ok")) << reply.dump();
    EXPECT_FALSE(h.until([](const nlohmann::json& l) { return status_of_kind(l, "running"); }).is_null());
    EXPECT_EQ(testing::read_file(t.root() / "app/VavurInvoker.swf"), "invoker swf 1");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(game::object_path(t.root(), bundle))));
    ASSERT_TRUE(eventually([&] { return !t.client_record(0).is_null(); }));
    t.release_clients();
    EXPECT_FALSE(h.until([](const nlohmann::json& l) { return status_of_kind(l, "ready"); }).is_null());
}

}  // namespace
}  // namespace velmar::lifecycle_test
