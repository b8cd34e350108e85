// The game-client server inside the launcher core, driven through the harness's control lines: the
// handler context is the real one (session accessor, settings, desktop opener).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "launcher/dovi/protocol.hpp"
#include "tests/support/dovi_fixtures.hpp"
#include "tests/support/dovi_website.hpp"
#include "tests/support/harness_process.hpp"

namespace velmar::dovi {
namespace {

using velmar::testing::call_with_strings;
using velmar::testing::DoviFakeWebsite;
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

private:
    HarnessChild child_;
};

std::optional<Bytes> round_trip(std::uint16_t port, const Bytes& msg) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return std::nullopt;
    }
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
    auto home = std::filesystem::temp_directory_path() / ("dovi-harness-" + std::to_string(::getpid()));
    std::filesystem::remove_all(home);
    std::filesystem::create_directories(home);
    DoviFakeWebsite site;  // exports VELMAR_WEBSITE_BASE, which the harness inherits
    site.answer("/api/launcher/game-token", {200, R"({"token":"harness-token","expiresInSeconds":120})"});

    Harness h(home);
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
    auto seen = site.seen("/api/launcher/game-token");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].authorization, "Bearer launcher-access");


    // A checkout page reaches the desktop's URL opener.
    site.answer("/api/launcher/shop/checkout", {200, R"({"checkoutUrl":"https://shop.example/pay/9"})"});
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
    auto checkout = site.seen("/api/launcher/shop/checkout");
    ASSERT_EQ(checkout.size(), 1u);
    EXPECT_EQ(checkout[0].body, R"({"productKey":"gems","userId":5})");

    std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace velmar::dovi
