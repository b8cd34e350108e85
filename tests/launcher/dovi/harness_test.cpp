// The game-client server inside the launcher core, driven through the harness's control lines: the
// handler context is the real one (session accessor, settings, desktop opener).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "launcher/dovi/protocol.hpp"
#include "tests/support/dovi_fixtures.hpp"
#include "tests/support/foundation_fixtures.hpp"
#include "tests/support/loopback_http.hpp"
#include "tests/support/harness_process.hpp"

namespace velmar::dovi {
namespace {

using velmar::testing::call_with_strings;
using velmar::testing::LoopbackHttp;
using velmar::testing::ScopedEnv;
using velmar::testing::ThriftMsg;

using velmar::testing::HarnessChild;

// velmar_harness with its own home (HOME, XDG and Windows folders under it).
class Harness {
public:
    explicit Harness(const std::filesystem::path& home)
        : child_(HarnessChild::with_home(home, {"LOCALAPPDATA=" + (home / "local").string(),
                                                "APPDATA=" + (home / "roaming").string()})) {}

    // Sends one line and returns the first answer line for it (other lines are kept aside).
    nlohmann::json ctl(const nlohmann::json& line) {
        EXPECT_TRUE(child_.write_line(line.dump()));
        return child_.next(
            [this](const nlohmann::json& j) {
                if (j.is_object() && j.contains("ctl")) return true;
                others.push_back(j);
                return false;
            },
            std::chrono::minutes(5));
    }

    std::vector<nlohmann::json> others;
    HarnessChild& child() { return child_; }

private:
    HarnessChild child_;
};

// A TCP socket to 127.0.0.1:port, from the given loopback source address; -1 when it cannot connect.
int connect_from(const char* source, std::uint16_t port, bool nonblocking = false) {
    int fd = ::socket(AF_INET, SOCK_STREAM | (nonblocking ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0) return -1;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::optional<Bytes> round_trip(std::uint16_t port, const Bytes& msg, const char* source = "127.0.0.1") {
    int fd = connect_from(source, port);
    if (fd < 0) return std::nullopt;
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL);
    ThriftFramer f;
    while (!f.done()) {
        Bytes piece(f.need());
        std::size_t got = 0;
        while (got < piece.size()) {
            auto n = ::recv(fd, piece.data() + got, piece.size() - got, 0);
            if (n <= 0) {
                ::close(fd);
                return std::nullopt;
            }
            got += static_cast<std::size_t>(n);
        }
        if (!f.feed(piece).ok()) break;
    }
    ::close(fd);
    if (!f.done()) return std::nullopt;
    return std::move(f.frame());
}

Bytes string_reply(std::string_view name, std::int32_t seqid, std::string_view text) {
    Bytes b;
    write_string_reply(b, name, seqid, text);
    return b;
}

TEST(DoviHarness, ControlLinesDriveTheServer) {
    const velmar::testing::TempDir home;
    LoopbackHttp site;
    ScopedEnv site_env("VELMAR_WEBSITE_BASE", site.base());  // the harness inherits it
    site.reply_json("POST", "/api/launcher/game-token", 200, R"({"token":"harness-token","expiresInSeconds":120})");

    Harness h(home.path());
    auto started = h.ctl({{"ctl", "dovi_start"}});
    ASSERT_TRUE(started.contains("port")) << started.dump();
    auto port = started["port"].get<std::uint16_t>();
    ASSERT_NE(port, 0);
    EXPECT_EQ(h.ctl({{"ctl", "dovi_start"}})["port"], port);  // started once

    auto added = h.ctl({{"ctl", "game_session_add"}, {"login", "p1"}, {"nickname", "N"}, {"language", "es"},
                        {"channel", "live"}, {"account_id", 5}});
    ASSERT_TRUE(added.contains("key")) << added.dump();
    std::string key = added["key"];
    EXPECT_EQ(key.size(), 10u);
    EXPECT_EQ(added["instance_id"], 0);
    EXPECT_TRUE(h.ctl({{"ctl", "game_session_add"}, {"login", "p1"}}).contains("err"));

    // This test process is no game client of the harness until it is named one.
    EXPECT_FALSE(round_trip(port, ThriftMsg().begin("connect", 1).ifield(3, 0).stop()));
    EXPECT_TRUE(h.ctl({{"ctl", "dovi_allow_pid"}, {"pid", "x"}}).contains("err"));
    EXPECT_FALSE(h.ctl({{"ctl", "dovi_allow_pid"}, {"pid", ::getpid()}}).contains("err"));

    EXPECT_EQ(round_trip(port, ThriftMsg().begin("connect", 1).ifield(3, 0).stop()), string_reply("connect", 1, key));
    EXPECT_EQ(round_trip(port, call_with_strings("settings_get", 2, {key, "language"})), string_reply("settings_get", 2, "es"));
    EXPECT_EQ(round_trip(port, call_with_strings("settings_get", 3, {key, "autoConnectType"})),
              string_reply("settings_get", 3, "1"));

    // Signed out: the real session accessor says the launcher session has expired.
    Bytes expired;
    write_error_reply(expired, "auth_getGameToken", 4, 2001, "launcher session expired");
    EXPECT_EQ(round_trip(port, ThriftMsg().begin("auth_getGameToken", 4).sfield(1, key).ifield(2, 0).stop()), expired);

    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    auto set = h.ctl({{"ctl", "session_set"}, {"access_token", "launcher-access"}, {"expires_at", now + 3600},
                      {"user", {{"id", 5}, {"login", "p1"}, {"nickname", "N"}, {"role", 0}, {"betaAccess", false}}}});
    ASSERT_FALSE(set.contains("err")) << set.dump();
    EXPECT_EQ(round_trip(port, ThriftMsg().begin("auth_getGameToken", 5).sfield(1, key).ifield(2, 0).stop()),
              string_reply("auth_getGameToken", 5, "harness-token"));
    auto seen = site.requests_to("/api/launcher/game-token");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer launcher-access");


    // A checkout page reaches the desktop's URL opener.
    site.reply_json("POST", "/api/launcher/shop/checkout", 200, R"({"checkoutUrl":"https://shop.example/pay/9"})");
    EXPECT_EQ(round_trip(port, call_with_strings("settings_get", 6, {key, "[SHOP]|gems|5"})),
              string_reply("settings_get", 6, "ignore"));
    bool opened = false;
    for (int i = 0; i < 50 && !opened; ++i) {
        h.ctl({{"ctl", "sleep"}, {"ms", 100}});
        for (const auto& line : h.others)
            if (line.value("shell", "") == "open_url" && line["args"] == nlohmann::json::array({"https://shop.example/pay/9"}))
                opened = true;
    }
    EXPECT_TRUE(opened);
    auto checkout = site.requests_to("/api/launcher/shop/checkout");
    ASSERT_EQ(checkout.size(), 1u);
    EXPECT_EQ(checkout[0].body, R"({"productKey":"gems","userId":5})");
}

// A started harness with the server up and one game session; this test process is not yet a game client.
struct DoviUp {
    DoviUp() : h(home.path()) {
        auto started = h.ctl({{"ctl", "dovi_start"}});
        port = started.value("port", std::uint16_t(0));
        auto added = h.ctl({{"ctl", "game_session_add"}, {"login", "p1"}, {"nickname", "N"}, {"language", "es"},
                            {"channel", "live"}, {"account_id", 5}});
        key = added.value("key", "");
    }
    velmar::testing::TempDir home;
    Harness h;
    std::uint16_t port = 0;
    std::string key;
};

TEST(DoviHarness, PeersAreFoundByBothEndsAndStrangersRefused) {
    DoviUp up;
    ASSERT_NE(up.port, 0);
    ASSERT_FALSE(up.key.empty());
    const Bytes connect = ThriftMsg().begin("connect", 1).ifield(3, 0).stop();
    const Bytes served = string_reply("connect", 1, up.key);
    struct Case {
        const char* source;
        bool allowed;
    };
    // Any local process may bind 127.0.0.2: such a peer is no game client and gets nothing, while a
    // game client is served whichever loopback address it comes from.
    for (Case c : {Case{"127.0.0.2", false}, Case{"127.0.0.1", false}, Case{"127.0.0.1", true}, Case{"127.0.0.2", true}}) {
        SCOPED_TRACE(std::string(c.source) + (c.allowed ? " allowed" : " stranger"));
        if (c.allowed) { ASSERT_FALSE(up.h.ctl({{"ctl", "dovi_allow_pid"}, {"pid", ::getpid()}}).contains("err")); }
        auto reply = round_trip(up.port, connect, c.source);
        if (c.allowed) EXPECT_EQ(reply, served);
        else EXPECT_EQ(reply, std::nullopt);
    }
}

TEST(DoviHarness, DescriptorExhaustionIsSurvived) {
    DoviUp up;
    ASSERT_NE(up.port, 0);
    ASSERT_FALSE(up.h.ctl({{"ctl", "dovi_allow_pid"}, {"pid", ::getpid()}}).contains("err"));
    ASSERT_TRUE(round_trip(up.port, call_with_strings("doviVersion_get", 1, {""})));

    // Leave the harness a few descriptors beyond those it holds now.
    const pid_t pid = up.h.child().pid();
    std::size_t open_now = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        ++open_now;
    rlimit low{open_now + 6, open_now + 6};
    rlimit old{};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &old), 0);
    low.rlim_max = old.rlim_max;
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &low, nullptr), 0);

    // A flood of connections that stay open: accepting them uses up the harness's descriptors, so
    // both accepting and the peer lookup fail for a while.
    std::vector<int> flood;
    for (int i = 0; i < 200; ++i)
        if (int fd = connect_from("127.0.0.1", up.port, true); fd >= 0) flood.push_back(fd);
    EXPECT_GT(flood.size(), 100u);
    auto answered = up.h.ctl({{"ctl", "sleep"}, {"ms", 1500}});
    ASSERT_TRUE(answered.is_object()) << "the harness stopped answering";
    for (int fd : flood) ::close(fd);

    // It lives on and serves the game client again, under the same limit.
    std::optional<Bytes> reply;
    for (int i = 0; i < 40 && !reply; ++i) {
        up.h.ctl({{"ctl", "sleep"}, {"ms", 250}});
        reply = round_trip(up.port, call_with_strings("doviVersion_get", 2, {""}));
    }
    EXPECT_EQ(reply, string_reply("doviVersion_get", 2, "1.2.0"));
    EXPECT_TRUE(up.h.ctl({{"ctl", "sleep"}, {"ms", 1}}).is_object());
}

}  // namespace
}  // namespace velmar::dovi
