#include "launcher/http/engine.hpp"
#include "launcher/dovi/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <sstream>
#include <thread>

#include <date/date.h>
#include <gtest/gtest.h>

#include "launcher/platform/peer.hpp"
#include "tests/support/dovi_fixtures.hpp"
#include "tests/support/foundation_fixtures.hpp"
#include "tests/support/harness_process.hpp"
#include "tests/support/loopback_http.hpp"

namespace velmar::dovi {
namespace {

using velmar::testing::call_with_strings;
using velmar::testing::eventually;
using velmar::testing::LogCapture;
using velmar::testing::LoopbackHttp;
using velmar::testing::ScopedEnv;
using velmar::testing::DoviTestHooks;
using velmar::testing::ThriftMsg;

// A blocking loopback client that reads replies with the launcher's own framer.
class Client {
public:
    explicit Client(std::uint16_t port, bool connect_now = true) : port_(port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        timeval tv{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (connect_now) connect();
    }
    void connect() {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port_);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~Client() { close(); }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    bool connected() const { return connected_; }

    void send(const Bytes& b) {
        std::size_t off = 0;
        while (off < b.size()) {
            auto n = ::send(fd_, b.data() + off, b.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;
            off += static_cast<std::size_t>(n);
        }
    }

    // One whole reply, or none when the server closed (or nothing came within the timeout).
    std::optional<Bytes> read_message() {
        ThriftFramer f;
        while (!f.done()) {
            Bytes piece(f.need());
            std::size_t got = 0;
            while (got < piece.size()) {
                auto n = ::recv(fd_, piece.data() + got, piece.size() - got, 0);
                if (n <= 0) return std::nullopt;
                got += static_cast<std::size_t>(n);
            }
            if (!f.feed(piece).ok()) return std::nullopt;
        }
        return std::move(f.frame());
    }

    // Sends the end of the stream, as a peer that closes does; the connection stays readable.
    void end_sending() { ::shutdown(fd_, SHUT_WR); }

    // True when the server closed the connection without sending anything.
    bool closed_without_reply() {
        std::uint8_t b;
        auto n = ::recv(fd_, &b, 1, 0);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }

    // True when a reply is waiting right now.
    bool readable_now() {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 0) == 1;
    }

private:
    std::uint16_t port_;
    int fd_ = -1;
    bool connected_ = false;
};

Bytes string_reply(std::string_view name, std::int32_t seqid, std::string_view text) {
    Bytes b;
    write_string_reply(b, name, seqid, text);
    return b;
}

class DoviServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        clients->add(::getpid());
        registry = std::make_shared<GameSessionRegistry>();
        auto reg = registry->register_session(42, "player1", "Nick", "fr", "live");
        key = reg.key;
        handler = hooks.make(registry, blocking.get_executor());
        handler.http = std::make_shared<http::Engine>(workers.get_executor());
        handler.game_clients = clients;
    }
    void TearDown() override {
        if (server) server->close();
        workers.stop();
        workers.join();
        blocking.stop();
        blocking.join();
    }
    void start() {
        server = start_dovi_server_with(handler, workers.get_executor(), port_cell);
        ASSERT_TRUE(server);
    }
    std::uint16_t port() const { return port_cell.load(); }

    asio::thread_pool workers{4};
    asio::thread_pool blocking{4};
    DoviTestHooks hooks;
    // The game clients this server serves; this process is one unless a test says otherwise.
    std::shared_ptr<platform::GameClients> clients = std::make_shared<platform::GameClients>();
    std::shared_ptr<GameSessionRegistry> registry;
    DoviHandler handler;
    std::atomic<std::uint16_t> port_cell{0};
    std::shared_ptr<DoviServer> server;
    std::string key;
};

TEST_F(DoviServerTest, PortIsPublishedOnceListeningAndServedAtOnce) {
    LogCapture logs(log::Level::Info);
    EXPECT_EQ(port_cell.load(), 0);
    start();
    ASSERT_NE(port(), 0);
    EXPECT_EQ(port(), server->port());

    Client c(port());
    ASSERT_TRUE(c.connected());
    c.send(call_with_strings("doviVersion_get", 7, {""}));
    EXPECT_EQ(c.read_message(), string_reply("doviVersion_get", 7, "1.2.0"));

    auto lines = logs.lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0]["fields"]["message"], "Thrift server listening");
    EXPECT_EQ(lines[0]["fields"]["port"], port());
    EXPECT_EQ(lines[0]["target"], "velmar_launcher_lib::dovi::server");
    EXPECT_EQ(lines[1]["fields"]["message"], "Dovi up");
    EXPECT_EQ(lines[1]["fields"]["target"], "dovi");
    EXPECT_EQ(lines[1]["target"], "velmar_launcher_lib");
    EXPECT_EQ(lines[2]["fields"]["message"], "client connected");
    EXPECT_EQ(lines[2]["fields"]["peer"].get<std::string>().rfind("127.0.0.1:", 0), 0u);
}

TEST_F(DoviServerTest, BindFailureLeavesThePortAtZero) {
    LogCapture logs(log::Level::Info);
    // An address of no local interface cannot be bound.
    server = start_dovi_server_with(handler, workers.get_executor(), port_cell, "203.0.113.7");
    EXPECT_FALSE(server);
    EXPECT_EQ(port_cell.load(), 0);
    auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["level"], "ERROR");
    EXPECT_EQ(lines[0]["fields"]["message"], "Dovi failed to start");
    EXPECT_FALSE(lines[0]["fields"]["error"].get<std::string>().empty());
}

TEST_F(DoviServerTest, CallsInOneWriteAreAnsweredInOrder) {
    start();
    Client c(port());
    Bytes both = call_with_strings("userInfo_get", 1, {key});
    Bytes second = ThriftMsg().begin("connect", 2, kOneway).ifield(3, 0).stop();
    both.insert(both.end(), second.begin(), second.end());
    Bytes third = call_with_strings("foo", 3, {});
    both.insert(both.end(), third.begin(), third.end());
    Bytes fourth = call_with_strings("settings_get", 4, {key, "language"});
    both.insert(both.end(), fourth.begin(), fourth.end());
    c.send(both);
    EXPECT_EQ(c.read_message(), string_reply("userInfo_get", 1, "player1"));
    EXPECT_EQ(c.read_message(), string_reply("connect", 2, key));
    Bytes exc;
    write_application_exception(exc, "foo", 3, "unknown method: foo");
    EXPECT_EQ(c.read_message(), exc);  // the connection stays open after an unknown method
    EXPECT_EQ(c.read_message(), string_reply("settings_get", 4, "fr"));
}

TEST_F(DoviServerTest, MalformedMessagesCloseOnlyTheirConnection) {
    start();
    struct Case {
        const char* label;
        Bytes bytes;
        std::string log_message;
        std::string error;
    };
    std::vector<Case> cases = {
        {"reply from the client", ThriftMsg().begin("connect", 1, kReply).stop(), "dispatch error — closing client",
         "thrift: unexpected msg_type 2"},
        {"bad version", ThriftMsg().u8(0x80).u8(0x02).u8(0).u8(1).str("connect").i32(1).stop(),
         "dispatch error — closing client", "thrift: bad protocol version: 0x80020001"},
        {"argument that cannot be skipped", ThriftMsg().begin("connect", 1).field(kMap, 9).u8(kI32).u8(kI32).i32(0).stop(),
         "dispatch error — closing client", "thrift: skip unsupported field type 13"},
        {"name length 300", ThriftMsg().u8(0x80).u8(1).u8(0).u8(1).i32(300), "client connection ended",
         "thrift: method name length absurd: 300"},
        {"unknown field type", ThriftMsg().begin("connect", 1).field(9, 1), "client connection ended",
         "thrift: unknown field type 9"},
        {"oversized string", ThriftMsg().begin("connect", 1).field(kString, 1).i32(16777217), "client connection ended",
         "thrift: string too long: 16777217"},
        {"deep nesting", [] {
             ThriftMsg m;
             m.begin("connect", 1);
             for (int i = 0; i < 100; ++i) m.field(kStruct, 1);
             return m.bytes();
         }(),
         "client connection ended", "thrift: nesting deeper than 64 levels"},
        {"huge list count", ThriftMsg().begin("connect", 1).field(kList, 1).u8(kI64).i32(0xFFFFFFFF), "client connection ended",
         "thrift: message too large: more than 16842752 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        LogCapture logs(log::Level::Info);
        Client bad(port());
        Client good(port());
        bad.send(c.bytes);
        EXPECT_TRUE(bad.closed_without_reply());
        good.send(call_with_strings("doviVersion_get", 5, {""}));
        EXPECT_EQ(good.read_message(), string_reply("doviVersion_get", 5, "1.2.0"));
        good.close();
        // The server logs the fault before it closes the connection.
        const auto lines = logs.with_message(c.log_message);
        EXPECT_FALSE(lines.empty());
        for (const auto& l : lines) {
            EXPECT_EQ(l["level"], "WARN");
            EXPECT_EQ(l["fields"]["error"], c.error);
            EXPECT_EQ(l["fields"]["target"], "dovi");
        }
    }
}

// Each peer ends its stream (idle, half-way through a message, after a served call) and waits for the
// server to close: by then the server has handled that end, so whatever it logs for it is logged.
TEST_F(DoviServerTest, PeersThatCloseEndQuietly) {
    start();
    LogCapture logs(log::Level::Info);
    {
        Client idle(port());
        ASSERT_TRUE(idle.connected());
        idle.end_sending();
        EXPECT_TRUE(idle.closed_without_reply());
    }
    {
        Client half(port());
        Bytes msg = call_with_strings("connect", 1, {"a", "b"});
        msg.resize(msg.size() - 5);
        half.send(msg);
        half.end_sending();
        EXPECT_TRUE(half.closed_without_reply());
    }
    {
        Client served(port());
        served.send(call_with_strings("doviVersion_get", 1, {""}));
        ASSERT_TRUE(served.read_message());
        served.end_sending();
        EXPECT_TRUE(served.closed_without_reply());
    }
    // One line a connection, and nothing but that.
    const auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 3u);
    for (const auto& l : lines) EXPECT_EQ(l["fields"]["message"], "client connected") << l.dump();
}

TEST_F(DoviServerTest, SlowMintHoldsUpOnlyItsOwnConnection) {
    LoopbackHttp site;
    ScopedEnv site_env("VELMAR_WEBSITE_BASE", site.base());
    // The website answers the mint only when the test lets it.
    site.stall("POST", "/api/launcher/game-token", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"token":"slow-token"})", "application/json");
    });
    start();
    Client a(port());
    Client b(port());
    a.send(ThriftMsg().begin("auth_getGameToken", 1).sfield(1, key).ifield(2, 0).stop());
    ASSERT_TRUE(site.wait_stalled(1));  // a's mint is out
    b.send(call_with_strings("userInfo_get", 2, {key}));
    EXPECT_EQ(b.read_message(), string_reply("userInfo_get", 2, "player1"));
    EXPECT_FALSE(a.readable_now());  // still waiting on the website
    site.release_stalled();
    EXPECT_EQ(a.read_message(), string_reply("auth_getGameToken", 1, "slow-token"));
}

TEST_F(DoviServerTest, OnlyGameClientsAndTheirDescendantsAreServed) {
    start();
    clients->remove(::getpid());
    LogCapture logs(log::Level::Info);
    {
        Client stranger(port());
        stranger.send(call_with_strings("connect", 1, {}));
        EXPECT_TRUE(stranger.closed_without_reply());
    }
    auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["level"], "WARN");
    EXPECT_EQ(lines[0]["fields"]["message"], "client refused — not a game client of this launcher");

    // Our parent counts as the started game client: we descend from it.
    clients->add(::getppid());
    Client child(port());
    child.send(call_with_strings("doviVersion_get", 2, {""}));
    EXPECT_EQ(child.read_message(), string_reply("doviVersion_get", 2, "1.2.0"));
    clients->remove(::getppid());
}

// The peer lookup reads the IPv6 table too: a server on ::1 serves its game client and refuses others.
TEST_F(DoviServerTest, IPv6PeersAreCheckedToo) {
    server = start_dovi_server_with(handler, workers.get_executor(), port_cell, "::1");
    if (!server) GTEST_SKIP() << "no IPv6 loopback";
    auto round_trip = [&](std::int32_t seqid) -> std::optional<Bytes> {
        int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
        sockaddr_in6 addr{};
        addr.sin6_family = AF_INET6;
        addr.sin6_port = htons(port());
        addr.sin6_addr = in6addr_loopback;
        timeval tv{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::optional<Bytes> reply;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            Bytes msg = call_with_strings("doviVersion_get", seqid, {""});
            ::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL);
            Bytes got(64);
            auto n = ::recv(fd, got.data(), got.size(), 0);
            if (n > 0) reply = Bytes(got.begin(), got.begin() + n);
        }
        ::close(fd);
        return reply;
    };
    EXPECT_EQ(round_trip(1), string_reply("doviVersion_get", 1, "1.2.0"));
    clients->remove(::getpid());
    EXPECT_EQ(round_trip(2), std::nullopt);
}

TEST(DoviPeer, UnlistedOrClosedPeersHaveNoOwner) {
    // No socket has these ends: the owner cannot be established, which is an error (never "gone").
    auto local = platform::tcp_end_v4({127, 0, 0, 1}, 1);
    auto remote = platform::tcp_end_v4({127, 0, 0, 2}, 2);
    auto verdict = platform::classify_loopback_peer(platform::GameClients{}, local, remote);
    ASSERT_FALSE(verdict.ok());
    EXPECT_EQ(verdict.error().full(), "the peer's socket is not listed");
}

// When a log line was written, by its own stamp.
std::chrono::system_clock::time_point line_time(const nlohmann::json& line) {
    std::istringstream in(line["timestamp"].get<std::string>());
    std::chrono::system_clock::time_point t;
    in >> date::parse("%FT%T", t);
    return t;
}

TEST_F(DoviServerTest, FailedAcceptsBackOffAndTheLoopRecovers) {
    start();
    Client waiting(port(), false);  // its socket exists before the descriptor limit is lowered
    // Use up every descriptor the process may open, so that accepting the connection fails.
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    LogCapture logs(log::Level::Info);  // made now, it reads the log without opening anything later
    rlimit low = old;
    low.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> held;
    for (int fd; (fd = ::dup(0)) >= 0;) held.push_back(fd);
    waiting.connect();
    const bool connected = waiting.connected();
    // The accept is tried again and again while it fails.
    const bool retried = connected && eventually([&] { return logs.with_message("accept failed").size() >= 3; },
                                                 std::chrono::seconds(30));
    for (int fd : held) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
    ASSERT_TRUE(connected);
    ASSERT_TRUE(retried);

    // A persistent failure is retried at a calm pace rather than in a busy loop: the server pauses a
    // quarter of a second between tries (the log's clock is not the timer's: a little slack).
    const auto failures = logs.with_message("accept failed");
    for (std::size_t i = 1; i < failures.size(); ++i)
        EXPECT_GE(line_time(failures[i]) - line_time(failures[i - 1]), std::chrono::milliseconds(250 - 50));

    // Once descriptors are free again, the waiting client is accepted and served.
    waiting.send(call_with_strings("doviVersion_get", 3, {""}));
    EXPECT_EQ(waiting.read_message(), string_reply("doviVersion_get", 3, "1.2.0"));
}

// The game clients' descendants, found either way: a grandchild of a registered process is in its
// tree, its ancestors and strangers are not, and nothing is while no process is registered.
TEST(DoviPeer, GameClientTreeHoldsEveryDescendant) {
    FILE* p = ::popen("sleep 30 & echo $!; wait", "r");  // a shell child, and its sleep as our grandchild
    ASSERT_TRUE(p);
    long long grandchild = 0;
    ASSERT_EQ(std::fscanf(p, "%lld", &grandchild), 1);
    for (auto source : {platform::TreeSource::ChildrenLists, platform::TreeSource::ParentScan}) {
        SCOPED_TRACE(source == platform::TreeSource::ChildrenLists ? "children lists" : "parent scan");
        platform::GameClients clients;
        EXPECT_TRUE(platform::game_client_tree(clients, source).empty());
        clients.add(::getpid());
        auto tree = platform::game_client_tree(clients, source);
        auto has = [&](long long pid) { return std::find(tree.begin(), tree.end(), pid) != tree.end(); };
        EXPECT_TRUE(has(::getpid()));
        EXPECT_TRUE(has(grandchild));
        EXPECT_FALSE(has(::getppid()));
        EXPECT_FALSE(has(1));
    }
    ::kill(static_cast<pid_t>(grandchild), SIGTERM);
    ::pclose(p);
}

// Strangers' connections, opened without waiting and kept open by this process (and by no child:
// a game client started later must not hold them).
std::vector<int> open_strangers(std::uint16_t port, int count) {
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 || errno == EINPROGRESS) fds.push_back(fd);
        else ::close(fd);
    }
    return fds;
}

// True once the server has closed every one of the connections (within the limit).
bool all_closed_by_server(const std::vector<int>& fds, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (int fd : fds) {
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) != 1) continue;
            char b;
            auto n = ::recv(fd, &b, 1, 0);
            if (n == 0 || (n < 0 && errno == ECONNRESET)) break;
            if (n > 0) return false;  // a stranger was answered
        }
    }
    return true;
}

// The refusal lines of the capture, and the refusals they count.
std::pair<std::vector<nlohmann::json>, std::size_t> refusals(const LogCapture& logs) {
    std::vector<nlohmann::json> lines;
    std::size_t refused = 0;
    for (auto& l : logs.lines()) {
        if (l["fields"]["message"] != "client refused — not a game client of this launcher") continue;
        refused += l["fields"]["refused"].get<std::size_t>();
        lines.push_back(l);
    }
    return {lines, refused};
}

// 400 connections of another process are open and waiting: the game client that connects after them
// is answered, the strangers are refused, and the log says so in a few lines that count them.
TEST_F(DoviServerTest, TheGameIsServedWhileStrangersStayConnected) {
    if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    if (files.rlim_cur < 4096 && files.rlim_max >= 4096) {
        rlimit more = files;
        more.rlim_cur = 4096;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &more), 0);
    }
    const auto interval = std::chrono::milliseconds(1000);
    server = start_dovi_server_with(handler, workers.get_executor(), port_cell, "127.0.0.1",
                                    DoviServerOptions{interval});
    ASSERT_TRUE(server);
    clients->remove(::getpid());  // this process is the stranger here
    LogCapture logs(log::Level::Info);

    auto strangers = open_strangers(port(), 400);
    ASSERT_EQ(strangers.size(), 400u);
    velmar::testing::HarnessChild::Options o;
    o.program = "/usr/bin/python3";
    o.args = {VELMAR_SOURCE_DIR "/tests/launcher/dovi/thrift_client.py", std::to_string(port()), "0", "--after-line"};
    velmar::testing::HarnessChild game(o);
    ASSERT_GT(game.pid(), 0);
    clients->add(game.pid());
    ASSERT_TRUE(game.write_line("go"));
    auto answers = game.until([](const nlohmann::json& j) { return j.is_object() && j.contains("doviVersion_get"); },
                              std::chrono::seconds(60));
    clients->remove(game.pid());
    ASSERT_TRUE(answers.is_object()) << "the game client got no answers";
    EXPECT_EQ(answers["connect"]["success"], key);
    EXPECT_EQ(answers["doviVersion_get"]["success"], "1.2.0");

    EXPECT_TRUE(all_closed_by_server(strangers, std::chrono::seconds(30)));
    EXPECT_TRUE(eventually([&] { return refusals(logs).second >= strangers.size(); }, std::chrono::seconds(30)));
    auto lines = refusals(logs).first;
    std::size_t refused = 0;
    for (const auto& l : lines) {
        EXPECT_EQ(l["level"], "WARN");
        EXPECT_EQ(l["fields"]["target"], "dovi");
        EXPECT_EQ(l["fields"]["peer"].get<std::string>().rfind("127.0.0.1:", 0), 0u);
        refused += l["fields"]["refused"].get<std::size_t>();
    }
    EXPECT_EQ(refused, strangers.size());
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0]["fields"]["refused"], 1) << "the first refusal is logged at once";
    // Never more than one line per interval (the log's clock is not the timer's: a little slack).
    for (std::size_t i = 1; i < lines.size(); ++i)
        EXPECT_GE(line_time(lines[i]) - line_time(lines[i - 1]), interval - std::chrono::milliseconds(50));
    for (int fd : strangers) ::close(fd);
}

// A real Thrift client written by others: Apache Thrift's Python library.
TEST_F(DoviServerTest, ApacheThriftClientCallsEveryMethod) {
    if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
    LoopbackHttp site;
    ScopedEnv site_env("VELMAR_WEBSITE_BASE", site.base());
    site.reply_json("POST", "/api/launcher/game-token", 200, R"({"token":"game-token-1","expiresInSeconds":900})");
    hooks.state->auto_connect = "lastCharacter";
    start();
    std::string cmd = "/usr/bin/python3 " VELMAR_SOURCE_DIR "/tests/launcher/dovi/thrift_client.py " +
                      std::to_string(port()) + " 0";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_TRUE(p);
    std::string out;
    char buf[4096];
    while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ASSERT_EQ(::pclose(p), 0) << out;

    auto r = nlohmann::json::parse(out);
    EXPECT_EQ(r["connect"]["success"], key);
    EXPECT_EQ(r["userInfo_get"]["success"], "player1");
    EXPECT_EQ(r["language"]["success"], "fr");
    EXPECT_EQ(r["autoConnectType"]["success"], "2");
    EXPECT_EQ(r["connectionPort"]["success"], "448");
    EXPECT_EQ(r["settings_set"], nlohmann::json({{"void", true}}));
    EXPECT_EQ(r["doviVersion_get"]["success"], "1.2.0");
    EXPECT_EQ(r["doviMustUpdate_get"]["success"], false);
    EXPECT_EQ(r["updater_isUpdateAvailable"]["success"], false);
    EXPECT_EQ(r["release_restartOnExit"], nlohmann::json({{"void", true}}));
    EXPECT_EQ(r["release_exitAndRepair"], nlohmann::json({{"void", true}}));
    EXPECT_EQ(r["auth_getGameToken"]["success"], "game-token-1");
    EXPECT_EQ(r["auth_getGameTokenWithWindowId"]["success"], "game-token-1");
    EXPECT_EQ(r["unknown_token"]["error"], nlohmann::json({{"code", 3}, {"message", "unknown game session"}}));
    EXPECT_EQ(r["foo"]["exception"], "unknown method: foo");
    EXPECT_EQ(r["foo"]["type"], 6);
    EXPECT_EQ(r["oneway"]["success"], "1.2.0");
    EXPECT_EQ(site.requests_to("/api/launcher/game-token").size(), 1u);
}

}  // namespace
}  // namespace velmar::dovi
