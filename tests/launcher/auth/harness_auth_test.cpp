#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/auth_fixtures.hpp"

extern char** environ;

namespace velmar::auth {
namespace {

// velmar_harness on pipes: lines in, lines out.
class HarnessProcess {
public:
    HarnessProcess(const std::vector<std::string>& env_overrides, const std::vector<std::string>& args = {}) {
        int in[2], out[2];
        EXPECT_EQ(::pipe(in), 0);
        EXPECT_EQ(::pipe(out), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, in[1]);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) env.push_back(*e);
        for (const auto& o : env_overrides) env.push_back(o);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string bin = std::string(VELMAR_BINARY_DIR) + "/bin/velmar_harness";
        std::vector<std::string> argv_s{bin};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_s) argv.push_back(a.data());
        argv.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    ~HarnessProcess() {
        if (to_ >= 0) ::close(to_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        ::close(from_);
    }

    void send(const std::string& line) {
        std::string l = line + "\n";
        ASSERT_EQ(::write(to_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
    }

    // The next output line that satisfies pred (others are skipped); null on timeout.
    nlohmann::json next(const std::function<bool(const nlohmann::json&)>& pred,
                        std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
        auto until = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto nl = buf_.find('\n');
            while (nl != std::string::npos) {
                auto line = nlohmann::json::parse(buf_.substr(0, nl), nullptr, false);
                buf_.erase(0, nl + 1);
                if (!line.is_discarded() && pred(line)) return line;
                nl = buf_.find('\n');
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return nullptr;
            pollfd p{from_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return nullptr;
            char chunk[4096];
            ssize_t n = ::read(from_, chunk, sizeof chunk);
            if (n <= 0) return nullptr;
            buf_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    nlohmann::json reply(int id) {
        return next([id](const nlohmann::json& l) { return l.contains("id") && l["id"] == id; });
    }
    nlohmann::json ctl(const std::string& name) {
        return next([name](const nlohmann::json& l) { return l.value("ctl", "") == name; });
    }
    nlohmann::json event(const std::string& name) {
        return next([name](const nlohmann::json& l) { return l.value("event", "") == name; });
    }

private:
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    std::string buf_;
};

TEST(HarnessSignIn, SignsInThroughTheCallbackAndRestoresAtBoot) {
    testing::FakeWebsite site;
    site.reply_json("POST", "/api/launcher/exchange", 200,
                    testing::bundle_json("A1", "R1", testing::rfc3339_in(3600), 42, "Nia"));
    site.reply_json("POST", "/api/launcher/refresh", 200,
                    testing::bundle_json("A2", "R2", testing::rfc3339_in(3600), 42, "Nia"));
    testing::TempDir dir;
    HarnessProcess h({"VELMAR_WEBSITE_BASE=" + site.base(), "APPDATA=" + (dir / "r").string(),
                      "LOCALAPPDATA=" + (dir / "l").string(), "XDG_CONFIG_HOME=" + (dir / "x").string()});

    h.send(R"({"id":1,"cmd":"auth_start_login"})");
    auto started = h.reply(1);
    ASSERT_TRUE(started.contains("ok")) << started.dump();
    const std::string url = started["ok"]["auth_url"];
    const std::string state = url.substr(url.find("state=") + 6, 43);
    const int port = std::stoi(url.substr(url.find("&port=") + 6));

    httplib::Client browser("127.0.0.1", port);
    auto res = browser.Get("/?code=abc&state=" + state);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    auto ready = h.event("auth:ready");
    ASSERT_FALSE(ready.is_null());
    EXPECT_EQ(ready["payload"]["user"]["id"], 42);

    h.send(R"({"ctl":"credential_get"})");
    EXPECT_EQ(h.ctl("credential_get")["token"], "R1");
    h.send(R"({"id":2,"cmd":"auth_status"})");
    EXPECT_EQ(h.reply(2)["ok"]["signed_in"], true);

    // A stored token is exchanged at boot.
    h.send(R"({"ctl":"credential_put","token":"R-old"})");
    h.send(R"({"ctl":"boot_restore"})");
    EXPECT_FALSE(h.event("auth:ready").is_null());
    EXPECT_EQ(nlohmann::json::parse(site.requests_to("/api/launcher/refresh").at(0).body)["refresh_token"], "R-old");

    // session_set puts a session in memory as is.
    h.send(R"({"ctl":"session_set","access_token":"T","expires_at":1,"user":{"id":5,"login":"a","nickname":"b","role":0}})");
    h.send(R"({"ctl":"credential_put","token":"R"})");
    h.send(R"({"id":3,"cmd":"auth_status"})");
    auto status = h.reply(3);
    EXPECT_EQ(status["ok"]["signed_in"], true);
    EXPECT_EQ(status["ok"]["user"]["id"], 5);
    h.send(R"({"id":4,"cmd":"auth_logout"})");
    EXPECT_TRUE(h.reply(4)["ok"].is_null());
    h.send(R"({"ctl":"credential_get"})");
    EXPECT_TRUE(h.ctl("credential_get")["token"].is_null());
}

TEST(HarnessSignIn, SecretServiceKeepsTheTokenAcrossRuns) {
    if (!std::getenv("VELMAR_SECRET_SERVICE")) GTEST_SKIP() << "no Secret Service (run under scripts/with-test-services)";
    testing::TempDir dir;
    const std::vector<std::string> env{"APPDATA=" + (dir / "r").string(), "LOCALAPPDATA=" + (dir / "l").string(),
                                       "XDG_CONFIG_HOME=" + (dir / "x").string(), "VELMAR_WEBSITE_BASE=http://127.0.0.1:9"};
    {
        HarnessProcess h(env, {"--credentials=secret-service"});
        h.send(R"({"ctl":"credential_put","token":"R-keyring"})");
        EXPECT_FALSE(h.ctl("credential_put").contains("err"));
    }
    {
        HarnessProcess h(env, {"--credentials=secret-service"});
        h.send(R"({"ctl":"credential_get"})");
        EXPECT_EQ(h.ctl("credential_get")["token"], "R-keyring");
        h.send(R"({"id":1,"cmd":"auth_logout"})");
        EXPECT_TRUE(h.reply(1)["ok"].is_null());
        h.send(R"({"ctl":"credential_get"})");
        EXPECT_TRUE(h.ctl("credential_get")["token"].is_null());
    }
    {
        // The default store is in memory: nothing of the keyring shows.
        HarnessProcess h(env);
        h.send(R"({"ctl":"credential_put","token":"mem"})");
        h.send(R"({"ctl":"credential_get"})");
        EXPECT_EQ(h.ctl("credential_get")["token"], "mem");
    }
}

}  // namespace
}  // namespace velmar::auth
