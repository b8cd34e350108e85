// PLAY end to end in the headless harness: the fake game client started from a packed release talks
// to the launcher's game-client server with Apache Thrift, and its exit brings the window back.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include <gtest/gtest.h>

#include "launcher/game/launch.hpp"
#include "tests/launcher/lifecycle/lifecycle_fixture.hpp"
#include "tests/support/dovi_website.hpp"

namespace velmar::lifecycle_test {
namespace {

// velmar_harness as a child with its own home; it inherits the rest of this process's environment.
class Harness {
public:
    explicit Harness(const fs::path& home) {
        int to_child[2], from_child[2];
        EXPECT_EQ(::pipe(to_child), 0);
        EXPECT_EQ(::pipe(from_child), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(to_child[0], 0);
            ::dup2(from_child[1], 1);
            ::close(to_child[1]);
            ::close(from_child[0]);
            ::setenv("HOME", home.c_str(), 1);
            ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
            ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
            std::string bin = std::string(VELMAR_BINARY_DIR) + "/bin/velmar_harness";
            ::execl(bin.c_str(), bin.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(to_child[0]);
        ::close(from_child[1]);
        in_ = to_child[1];
        out_ = from_child[0];
    }
    ~Harness() {
        if (in_ >= 0) ::close(in_);
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(out_);
    }

    void send(const nlohmann::json& line) {
        std::string text = line.dump() + "\n";
        EXPECT_EQ(::write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // The first line not returned before that satisfies pred, reading more as needed (every line is
    // kept in `lines`); null after the time.
    template <class Pred>
    nlohmann::json until(Pred pred, std::chrono::seconds limit = std::chrono::seconds(30)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            for (std::size_t i = 0; i < lines.size(); ++i)
                if (!taken_.count(i) && pred(lines[i])) {
                    taken_.insert(i);
                    return lines[i];
                }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return nullptr;
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return nullptr;
            char buf[65536];
            auto n = ::read(out_, buf, sizeof buf);
            if (n <= 0) return nullptr;
            pending_.append(buf, static_cast<std::size_t>(n));
            for (auto nl = pending_.find('\n'); nl != std::string::npos; nl = pending_.find('\n')) {
                lines.push_back(nlohmann::json::parse(pending_.substr(0, nl), nullptr, false));
                pending_.erase(0, nl + 1);
            }
        }
    }
    nlohmann::json ctl(const nlohmann::json& line) {
        send(line);
        return until([&](const nlohmann::json& l) { return l.is_object() && l.value("ctl", "") == line["ctl"]; });
    }

    std::vector<nlohmann::json> lines;

private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    std::set<std::size_t> taken_;
    std::string pending_;
};

bool status_of_kind(const nlohmann::json& l, const char* kind) {
    return l.is_object() && l.value("event", "") == "game://status" && l["payload"]["state"]["kind"] == kind;
}

TEST(HarnessPlay, TheFakeClientConnectsGetsItsTokenAndItsExitIsHandled) {
    LifecycleApp t;
    t.publish("1.0.0", default_build("1"));
    t.install();
    testing::DoviFakeWebsite site;  // the harness inherits VELMAR_WEBSITE_BASE
    site.answer("/api/launcher/game-token", {200, R"({"token":"harness-token","expiresInSeconds":120})"});
    ScopedEnv dovi("FAKE_CLIENT_DOVI", "1");
    ScopedEnv code("FAKE_CLIENT_EXIT", "5");

    Harness h(t.dir.path() / "home");
    auto started = h.ctl({{"ctl", "dovi_start"}});
    ASSERT_TRUE(started.contains("port")) << started.dump();
    const auto port = started["port"].get<std::uint16_t>();

    // Before sign-in the launch is refused.
    h.send({{"cmd", "game_play"}, {"id", 1}});
    auto refused = h.until([](const nlohmann::json& l) { return l.is_object() && l.value("id", 0) == 1; });
    EXPECT_EQ(refused["err"], "Ta session a expiré. Reconnecte-toi dans le launcher.");

    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    auto set = h.ctl({{"ctl", "session_set"}, {"access_token", "launcher-access"}, {"expires_at", now + 3600},
                      {"user", {{"id", 42}, {"login", "p1"}, {"nickname", "Nia"}, {"role", 0}, {"betaAccess", false}}}});
    ASSERT_FALSE(set.contains("err")) << set.dump();

    h.send({{"cmd", "game_play"}, {"id", 2}, {"args", {{"channel", "live"}}}});
    auto reply = h.until([](const nlohmann::json& l) { return l.is_object() && l.value("id", 0) == 2; });
    ASSERT_TRUE(reply.contains("ok")) << reply.dump();
    EXPECT_EQ(reply["ok"], nullptr);
    auto running = h.until([](const nlohmann::json& l) { return status_of_kind(l, "running"); });
    EXPECT_EQ(running["payload"]["state"], nlohmann::json({{"kind", "running"}, {"version", "1.0.0"}, {"instanceId", 0}}));

    nlohmann::json rec;
    ASSERT_TRUE(LifecycleApp::eventually([&] { return !(rec = t.client_record(0)).is_null(); }));
    EXPECT_EQ(rec["argv"], nlohmann::json({"--port=" + std::to_string(port), "--gameName=brisolde", "--gameRelease=main",
                                           "--instanceId=0", "--hash=" + std::string(game::kLauncherHash),
                                           "--canLogin=true"}));
    EXPECT_EQ(fs::path(rec["cwd"].get<std::string>()), fs::canonical(t.root() / "app"));
    ASSERT_FALSE(rec.contains("dovi_error")) << rec.dump();
    EXPECT_EQ(rec["connect"]["success"].get<std::string>().size(), 10u);
    EXPECT_EQ(rec["userInfo_get"], nlohmann::json({{"success", "p1"}})) << "the key connect gave names this session";
    EXPECT_EQ(rec["auth_getGameToken"], nlohmann::json({{"success", "harness-token"}}));
    auto seen = site.seen("/api/launcher/game-token");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].authorization, "Bearer launcher-access");

    // The client exits: the window comes back, then the channel's fresh status.
    const std::size_t before_exit = h.lines.size();
    t.release_clients();
    auto ready = h.until([](const nlohmann::json& l) { return status_of_kind(l, "ready"); });
    ASSERT_FALSE(ready.is_null());
    EXPECT_EQ(ready["payload"]["state"]["version"], "1.0.0");
    std::vector<std::string> window;
    for (std::size_t i = before_exit; i < h.lines.size(); ++i)
        if (const auto& l = h.lines[i]; l.is_object() && l.contains("shell") && l["shell"].get<std::string>().rfind("window_", 0) == 0)
            window.push_back(l["shell"]);
    EXPECT_EQ(window, (std::vector<std::string>{"window_show", "window_unminimize", "window_focus"}));

    // Its session is gone: a new launch gets instance 0 again.
    fs::remove(t.dir.path() / "client.0.json");
    h.send({{"cmd", "game_play"}, {"id", 3}});
    auto again = h.until([](const nlohmann::json& l) { return l.is_object() && l.value("id", 0) == 3; });
    EXPECT_TRUE(again.contains("ok")) << again.dump();
    auto second = h.until([](const nlohmann::json& l) { return status_of_kind(l, "running"); });
    EXPECT_EQ(second["payload"]["state"]["instanceId"], 0);
    // Its exit, before the test's folder goes away.
    EXPECT_FALSE(h.until([](const nlohmann::json& l) { return status_of_kind(l, "ready"); }).is_null());
}

}  // namespace
}  // namespace velmar::lifecycle_test
