/*
 * Runs the loopback HTTP server on an event loop in its own thread and talks to it through raw
 * blocking sockets from the test's thread. Each test connects and sends bytes by hand, takes the
 * parsed request from the server if one is due, and then reads what came back until the stream
 * ends. Raw sockets let the tests send unfinished headers and bodies shorter than announced. Work
 * on the server is passed to the loop thread, and the test waits for its result.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "launcher/auth/loopback_server.hpp"
#include "tests/support/auth_fixtures.hpp"

namespace velmar::auth {
namespace {

// Gives a descriptor that the caller closes, or -1 when the connection is refused.
int connect_to(std::uint16_t port) { return testing::connect_loopback(port, 2); }

// MSG_NOSIGNAL turns a send to a closed peer into an error instead of a SIGPIPE that would end the
// test process.
void send_text(int fd, const std::string& s) { ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), (ssize_t)s.size()); }

// Collects bytes until recv reports end of stream or an error, so a test gets the whole reply only
// because the server closes the connection after answering.
std::string read_reply(int fd) {
    std::string out;
    char buf[1024];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
}

// A server on an event loop of its own thread; everything that touches it runs there.
class Served {
public:
    // The port is stored before the thread starts, so tests can read it without locking. EXPECT is
    // used because gtest's ASSERT macros return from the function, which a constructor does not
    // allow.
    explicit Served(ServerLimits limits = {}) {
        auto listener = bind_loopback_listener();
        EXPECT_TRUE(listener.ok());
        port = listener.value().port();
        auto built = LoopbackServer::build(std::move(listener).value(), io_.get_executor(), limits);
        EXPECT_TRUE(built.ok());
        server = std::move(built).value();
        thread_ = std::thread([this] { io_.run(); });
    }
    // The server is destroyed on the loop while the loop still runs. Left to the implicit member
    // destruction it would go after io_, which is declared later and therefore destroyed earlier.
    ~Served() {
        on_loop([this]() -> asio::awaitable<int> {
            server.reset();
            co_return 0;
        }());
        work_.reset();
        // Makes run() return even if handlers are still pending, so that the join can finish.
        io_.stop();
        thread_.join();
    }

    template <class T>
    T on_loop(asio::awaitable<T> task) {
        // Blocks the caller until the task is done. The callers' lambdas rely on this, since a
        // coroutine uses its lambda's captures and that temporary lives only until the call
        // returns.
        return testing::run_on(io_.get_executor(), std::move(task));
    }

    // Waits up to `total` for the next request.
    std::optional<CallbackRequest> next_request(std::chrono::milliseconds total) {
        std::optional<CallbackRequest> got;
        // Asks in slices of 50 ms, so the total wait is checked again between slices.
        testing::eventually([&] { return got.has_value(); }, total, [&] {
            auto r = on_loop(server->next_request(std::chrono::milliseconds(50)));
            EXPECT_TRUE(r.ok());
            if (r.ok() && r.value()) got = std::move(*r.value());
        });
        return got;
    }

    void respond(CallbackRequest& req, int status, std::string type, std::string body) {
        on_loop([&]() -> asio::awaitable<int> {
            co_await req.respond(status, type, body);
            co_return 0;
        }());
    }

    std::unique_ptr<LoopbackServer> server;
    std::uint16_t port = 0;

private:
    asio::io_context io_;
    // Keeps run() from returning while the loop has no handlers to run.
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
    std::thread thread_;
};

TEST(LoopbackServer, GivesMethodAndTargetAndAnswersOnce) {
    Served s;
    int c = connect_to(s.port);
    send_text(c, "POST /cb?code=1 HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello");
    auto req = s.next_request(std::chrono::seconds(2));
    ASSERT_TRUE(req);
    EXPECT_EQ(req->method(), "POST");
    EXPECT_EQ(req->target(), "/cb?code=1");
    s.respond(*req, 404, "text/plain; charset=UTF-8", "Not found");
    EXPECT_TRUE(req->answered());
    s.respond(*req, 200, "text/plain", "again");  // ignored
    std::string reply = read_reply(c);
    EXPECT_EQ(reply.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << reply;
    EXPECT_NE(reply.find("Content-Type: text/plain; charset=UTF-8\r\n"), std::string::npos);
    // "Not found" is nine characters; a second reply on the connection would follow it and change
    // the ending.
    EXPECT_EQ(reply.substr(reply.size() - 9), "Not found");
    ::close(c);
}

TEST(LoopbackServer, ARequestDroppedUnansweredGets500WithAnEmptyBody) {
    Served s;
    int c = connect_to(s.port);
    send_text(c, "GET / HTTP/1.1\r\n\r\n");
    { auto req = s.next_request(std::chrono::seconds(2)); ASSERT_TRUE(req); }
    // The request was destroyed unanswered at the end of the inner scope, and that is what
    // produces this reply.
    std::string reply = read_reply(c);
    EXPECT_EQ(reply.rfind("HTTP/1.1 500 ", 0), 0u) << reply;
    EXPECT_NE(reply.find("Content-Length: 0\r\n"), std::string::npos);
    EXPECT_EQ(reply.find("Content-Type"), std::string::npos);
    // The reply ends with the blank line that closes the header, so no body follows.
    EXPECT_EQ(reply.substr(reply.size() - 4), "\r\n\r\n");
    ::close(c);
}

TEST(LoopbackServer, ASlowClientIsCutOffAfterTheReadTime) {
    ServerLimits limits;
    limits.request_read_time = std::chrono::milliseconds(200);
    Served s(limits);
    int slow = connect_to(s.port);
    send_text(slow, "GET /?code=1");  // never finishes its header
    // The wait of 600 ms outlasts the read limit of 200 ms, so the cut-off falls within it.
    EXPECT_FALSE(s.next_request(std::chrono::milliseconds(600)));
    EXPECT_EQ(read_reply(slow).rfind("HTTP/1.1 408", 0), 0u);
    ::close(slow);
}

TEST(LoopbackServer, ReadsOnlyUpToTheBodyLimit) {
    ServerLimits limits;
    limits.max_body_bytes = 10;
    Served s(limits);
    int c = connect_to(s.port);
    // Announces 100000000 bytes but sends ten, exactly the limit; a server waiting for the full
    // length would never hand the request out.
    send_text(c, "PUT / HTTP/1.1\r\nContent-Length: 100000000\r\n\r\n0123456789");
    auto req = s.next_request(std::chrono::seconds(2));
    ASSERT_TRUE(req) << "the request is handed out once the body limit is read";
    EXPECT_EQ(req->method(), "PUT");
    ::close(c);
}

TEST(LoopbackServer, ClosingRefusesLaterConnections) {
    Served s;
    s.on_loop([&]() -> asio::awaitable<int> {
        s.server->close();
        co_return 0;
    }());
    EXPECT_EQ(connect_to(s.port), -1);
}

}  // namespace
}  // namespace velmar::auth
