#pragma once
// The tests' HTTP server on 127.0.0.1: routes by method and path, a log of every request, optional TLS.
// It listens before the constructor returns and is stopped and joined by the destructor.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

namespace velmar::testing {

struct TlsFiles {
    std::filesystem::path cert;
    std::filesystem::path key;
};

// A CA and a certificate for 127.0.0.1 signed by it, made once per process by the openssl tool.
struct TestCa {
    std::filesystem::path ca_cert;
    std::filesystem::path server_cert;
    std::filesystem::path server_key;
    TlsFiles server() const { return {server_cert, server_key}; }
};
const TestCa& test_ca();
// An authority of its own, made in the folder, that signed nothing served here: its certificate's path.
std::filesystem::path stranger_ca(const std::filesystem::path& dir);

// One request as the server read it.
struct SeenRequest {
    std::string method;
    std::string path;    // decoded, without the query
    std::string query;   // as sent, after the '?'
    std::string target;  // as sent, with the query
    httplib::Headers headers;
    std::string body;
    std::optional<std::string> header(const std::string& name) const;
};

class LoopbackHttp {
public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    struct Options {
        std::optional<TlsFiles> tls = std::nullopt;  // https with this certificate
        // GET and HEAD of a path no route takes serve the file of that path below this folder.
        std::optional<std::filesystem::path> files = std::nullopt;
        // Connections stay open for more requests (an idle one for at most 1 s, which the destructor may
        // wait out); by default each carries one request, so stopping never waits for a client.
        bool keep_alive = false;
        // Requests served at once (each held by a stalled or trickling route takes one); 0: httplib's default.
        std::size_t threads = 0;
    };

    LoopbackHttp();
    explicit LoopbackHttp(Options options);
    ~LoopbackHttp();
    LoopbackHttp(const LoopbackHttp&) = delete;
    LoopbackHttp& operator=(const LoopbackHttp&) = delete;

    // The handler answers requests of the method ("GET" also takes HEAD) whose whole path matches the
    // pattern (a regular expression, its groups in req.matches). The latest route that matches wins;
    // a path none takes gets 404 with no body.
    void on(const std::string& method, const std::string& pattern, Handler handler);
    // A canned reply: the status and the body as JSON (none when empty), sent after the delay.
    void reply_json(const std::string& method, const std::string& pattern, int status, std::string body,
                    std::chrono::milliseconds delay = std::chrono::milliseconds(0));
    // A route that reads the request and answers nothing until release_stalled() (then through
    // `answer`, by default 504) or the server's end; stalled() counts the requests it holds.
    void stall(const std::string& method, const std::string& pattern, Handler answer = nullptr);
    void release_stalled();
    std::size_t stalled() const;
    // Waits until at least n requests are stalled; false after the time.
    bool wait_stalled(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
    // A route that sends the body `piece` bytes at a time with `gap` between pieces (after the status
    // line and headers, which go at once with the body's whole length).
    void trickle(const std::string& method, const std::string& pattern, std::string body, std::size_t piece,
                 std::chrono::milliseconds gap);

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>" (https with TLS).
    std::string base() const;
    std::string url(const std::string& path) const { return base() + path; }

    // Every request so far, in the order they were read; each is logged before its handler runs.
    std::vector<SeenRequest> requests() const;
    std::vector<SeenRequest> requests_to(const std::string& path) const;

private:
    struct Route {
        std::string method;
        std::string pattern;
        std::regex regex;
        Handler handler;
    };
    void dispatch(const httplib::Request& req, httplib::Response& res);
    bool serve_file(const httplib::Request& req, httplib::Response& res) const;

    Options options_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable started_;
    bool listening_ = false, ended_ = false;
    std::vector<Route> routes_;
    std::vector<SeenRequest> log_;
    // Stalled and trickling routes wait on this; the destructor ends their waits first.
    mutable std::condition_variable held_;
    bool stopping_ = false, released_ = false;
    std::size_t stalled_ = 0;
};

// One request as the raw server read it.
struct RawRequest {
    std::string method;
    std::string target;  // as sent
    std::string head;    // the request line and the header lines, as sent
    std::string body;    // Content-Length bytes
    std::size_t connection = 0;  // 1 for the first connection accepted, and so on
};

// A server on 127.0.0.1 whose replies are bytes of the test's own, written as they are: heads httplib
// would never send (a folded first header line, a broken status line). Connections stay open for the
// next request until the client closes them (or, with close_after_reply, until their reply has gone:
// a reply cut short, or one whose end only the connection's end tells); the destructor ends them all.
class RawHttp {
public:
    // The whole reply to one request; an empty text closes the connection instead.
    using Answer = std::function<std::string(const RawRequest&)>;

    explicit RawHttp(Answer answer, bool close_after_reply = false);
    ~RawHttp();
    RawHttp(const RawHttp&) = delete;
    RawHttp& operator=(const RawHttp&) = delete;

    std::uint16_t port() const { return port_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string url(const std::string& path) const { return base() + path; }

    // Every request so far, in the order they were read.
    std::vector<RawRequest> requests() const;
    // Connections accepted so far.
    std::size_t connections() const;

private:
    void accept_loop();
    void serve(int fd, std::size_t connection);

    Answer answer_;
    bool close_after_reply_ = false;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};  // written to by the destructor: the accepting thread ends
    std::uint16_t port_ = 0;
    std::thread acceptor_;
    mutable std::mutex mutex_;
    bool stopping_ = false;
    std::vector<int> open_;  // connections being served
    std::vector<std::thread> servers_;
    std::vector<RawRequest> log_;
    std::size_t accepted_ = 0;
};

// A loopback port nothing listens on (bound, read, closed).
std::uint16_t unused_loopback_port();
// A TCP connection to 127.0.0.1:port, or -1 when refused. With a timeout, reads give up after that many seconds.
int connect_loopback(std::uint16_t port, int recv_timeout_seconds = 0);
// Whether something listens on 127.0.0.1:port (the connection made to find out is closed again).
bool port_open(std::uint16_t port);

}  // namespace velmar::testing
