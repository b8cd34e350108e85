/*
 * Provides the servers and sockets that network tests use on 127.0.0.1. LoopbackHttp wraps
 * httplib: each request passes through dispatch(), which logs it, then runs the newest matching
 * route, or else serves a file or answers 404. RawHttp works on bare sockets, one thread per
 * connection, and sends whatever bytes its answer function returns, so tests control the reply
 * exactly. In both servers one mutex guards the log and the stopping flag that handlers or threads
 * consult, and the destructor sets that flag before it joins. The rest makes throwaway
 * certificates with openssl and picks, opens or probes ports.
 */
#include "tests/support/loopback_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <random>
#include <stdexcept>

#include "common/text.hpp"
#include "tests/support/foundation_fixtures.hpp"

namespace velmar::testing {

namespace fs = std::filesystem;

namespace {

// The CA's folder lives as long as the process.
struct CaFolder {
    TempDir dir;
    TestCa ca;
    // Three openssl steps that build on each other: a self-signed CA, a server key with its
    // signing request, and the server certificate signed by that CA.
    CaFolder() {
        ca = {dir / "ca.pem", dir / "server.pem", dir / "server.key"};
        const auto ca_key = dir / "ca.key", csr = dir / "server.csr", ext = dir / "server.ext";
        write_file(ext, "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n");
        run_or_throw("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=velmar-test-ca -keyout " +
                     shell_quote(ca_key) + " -out " + shell_quote(ca.ca_cert) + " >/dev/null 2>&1");
        run_or_throw("openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout " + shell_quote(ca.server_key) +
                     " -out " + shell_quote(csr) + " >/dev/null 2>&1");
        run_or_throw("openssl x509 -req -in " + shell_quote(csr) + " -CA " + shell_quote(ca.ca_cert) + " -CAkey " +
                     shell_quote(ca_key) + " -CAcreateserial -days 2 -extfile " + shell_quote(ext) + " -out " +
                     shell_quote(ca.server_cert) + " >/dev/null 2>&1");
    }
};

// The port and address go in network byte order. Port 0 asks the kernel to choose a free one at
// bind().
sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

}  // namespace

const TestCa& test_ca() {
    // Made at the first call and then shared, since generating RSA keys is slow. Initialisation of
    // a local static is thread-safe, and if openssl fails and the constructor throws, the next
    // call tries again.
    static const CaFolder folder;
    return folder.ca;
}

// Self-signed and unrelated to test_ca(), so a client that trusts only this certificate cannot
// verify a server certificate issued there.
fs::path stranger_ca(const fs::path& dir) {
    const fs::path crt = dir / "stranger.pem";
    run_or_throw("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=stranger"
                 " -keyout " + shell_quote(dir / "stranger.key") + " -out " + shell_quote(crt) + " >/dev/null 2>&1");
    return crt;
}

std::optional<std::string> SeenRequest::header(const std::string& name) const {
    auto it = headers.find(name);  // httplib compares header names without case
    if (it == headers.end()) return std::nullopt;
    return it->second;
}

LoopbackHttp::LoopbackHttp() : LoopbackHttp(Options{}) {}

LoopbackHttp::LoopbackHttp(Options options) : options_(std::move(options)) {
    if (options_.tls) {
        server_ = std::make_unique<httplib::SSLServer>(options_.tls->cert.c_str(), options_.tls->key.c_str());
        if (!server_->is_valid())
            throw std::runtime_error("loopback server: cannot use the certificate " + options_.tls->cert.string() +
                                     " with the key " + options_.tls->key.string());
    } else {
        server_ = std::make_unique<httplib::Server>();
    }
    // One catch-all handler per method sends everything to dispatch(). Routes are therefore looked
    // up in routes_ under the mutex, and on() can add or replace them while the server runs.
    // httplib also passes HEAD requests to the GET handlers.
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, res); };
    server_->Get(".*", handler);
    server_->Post(".*", handler);
    server_->Put(".*", handler);
    server_->Patch(".*", handler);
    server_->Delete(".*", handler);
    server_->Options(".*", handler);
    // An idle connection occupies a worker, so with keep-alive it is dropped after one second.
    // Without it, each connection serves a single request.
    if (options_.keep_alive) server_->set_keep_alive_timeout(1);
    else server_->set_keep_alive_max_count(1);
    // The library listens with a backlog of 5: a burst of connections beyond it has its SYNs dropped
    // and retried a second or more later. The listening socket gets the system's backlog instead.
    int listening_socket = -1;
    // Setting this callback replaces httplib's default, so the default options are applied by
    // hand. It runs inside bind_to_any_port() below, while the captured local still exists.
    server_->set_socket_options([&listening_socket](socket_t sock) {
        httplib::default_socket_options(sock);
        listening_socket = sock;
    });

    // The server makes its worker pool once it runs, and a stop() before that is lost: listening is
    // known from that call, with no polling.
    auto make_pool = server_->new_task_queue;
    if (options_.threads > 0) {
        const std::size_t n = options_.threads;
        // httplib takes ownership of the pool it is handed and deletes it.
        make_pool = [n] { return new httplib::ThreadPool(n); };
    }
    // Wraps whichever factory was chosen above, so the flag is set in the call that creates the
    // pool.
    server_->new_task_queue = [this, make_pool] {
        {
            std::lock_guard lock(mutex_);
            listening_ = true;
        }
        started_.notify_all();
        return make_pool();
    };
    const int port = server_->bind_to_any_port("127.0.0.1");
    if (port <= 0) throw std::runtime_error("loopback server: cannot bind a port on 127.0.0.1");
    port_ = static_cast<std::uint16_t>(port);
    // A second listen() on a socket that already listens just changes its backlog.
    if (listening_socket >= 0) ::listen(listening_socket, SOMAXCONN);
    thread_ = std::thread([this] {
        server_->listen_after_bind();
        {
            std::lock_guard lock(mutex_);
            // Set when listening returns for whatever reason, so a failed start wakes the
            // constructor instead of leaving it waiting for listening_.
            ended_ = true;
        }
        started_.notify_all();
    });
    std::unique_lock lock(mutex_);
    started_.wait(lock, [this] { return listening_ || ended_; });
    if (!listening_) {
        lock.unlock();
        // A std::thread destroyed while joinable terminates the program, so it is joined before
        // the exception leaves the constructor.
        thread_.join();
        throw std::runtime_error("loopback server: port " + std::to_string(port_) + " bound but not listening");
    }
}

LoopbackHttp::~LoopbackHttp() {
    {
        // The flag comes before stop(): handlers held in stall() or trickle() must wake and
        // return, or the server's workers would not finish and the join would hang.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    held_.notify_all();
    server_->stop();
    thread_.join();
}

std::string LoopbackHttp::base() const {
    return std::string(options_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void LoopbackHttp::on(const std::string& method, const std::string& pattern, Handler handler) {
    // The pattern is compiled before the lock is taken, so an invalid one throws with the routes
    // unchanged.
    Route route{method, pattern, std::regex(pattern), std::move(handler)};
    std::lock_guard lock(mutex_);
    // A route with the same method and pattern text is replaced rather than shadowed. The new one
    // goes to the end, which dispatch() searches first.
    for (auto it = routes_.begin(); it != routes_.end(); ++it)
        if (it->method == method && it->pattern == pattern) {
            routes_.erase(it);
            break;
        }
    routes_.push_back(std::move(route));
}

void LoopbackHttp::reply_json(const std::string& method, const std::string& pattern, int status, std::string body,
                              std::chrono::milliseconds delay) {
    on(method, pattern, [status, body = std::move(body), delay](const httplib::Request&, httplib::Response& res) {
        // The sleep holds a worker thread for its whole length, and destruction waits for it.
        if (delay.count() > 0) std::this_thread::sleep_for(delay);
        res.status = status;
        if (!body.empty()) res.set_content(body, "application/json");
    });
}

void LoopbackHttp::stall(const std::string& method, const std::string& pattern, Handler answer) {
    on(method, pattern, [this, answer = std::move(answer)](const httplib::Request& req, httplib::Response& res) {
        {
            std::unique_lock lock(mutex_);
            // The count rises before the wait and is announced through held_, which is how
            // wait_stalled() learns that a request has arrived. release_stalled() sets released_
            // for good, so later requests to a stalled route pass straight through.
            ++stalled_;
            held_.notify_all();
            held_.wait(lock, [this] { return stopping_ || released_; });
            --stalled_;
        }
        // Runs after the lock is gone, so the answer may itself call on() or requests(). It also
        // runs when the server is being destroyed.
        if (answer) answer(req, res);
        else res.status = 504;
    });
}

void LoopbackHttp::release_stalled() {
    {
        std::lock_guard lock(mutex_);
        released_ = true;
    }
    held_.notify_all();
}

std::size_t LoopbackHttp::stalled() const {
    std::lock_guard lock(mutex_);
    return stalled_;
}

bool LoopbackHttp::wait_stalled(std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    // Returns the predicate's value at the end, so false means that fewer than n requests were
    // held at once when the limit ran out.
    return held_.wait_for(lock, limit, [&] { return stalled_ >= n; });
}

void LoopbackHttp::trickle(const std::string& method, const std::string& pattern, std::string body, std::size_t piece,
                           std::chrono::milliseconds gap) {
    // httplib calls the provider after the handler has returned, so the body is shared with it
    // instead of living in the handler.
    auto shared = std::make_shared<const std::string>(std::move(body));
    on(method, pattern, [this, shared, piece, gap](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(shared->size(), "application/octet-stream",
                                 [this, shared, piece, gap](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     // The first piece goes out at once and each later one waits
                                     // for the gap. A body of 10 bytes in pieces of 4 is sent from
                                     // offsets 0, 4 and 8 as 4, 4 and 2 bytes, with two gaps. The
                                     // wait ends early when the server stops, and returning false
                                     // cuts the response short.
                                     if (offset > 0) {
                                         std::unique_lock lock(mutex_);
                                         if (held_.wait_for(lock, gap, [this] { return stopping_; })) return false;
                                     }
                                     const std::size_t n = std::min(piece, shared->size() - offset);
                                     return sink.write(shared->data() + offset, n);
                                 });
    });
}

void LoopbackHttp::dispatch(const httplib::Request& req, httplib::Response& res) {
    // For "/a?x=1" the logged query is "x=1", without the question mark.
    const auto q = req.target.find('?');
    SeenRequest seen{req.method, req.path, q == std::string::npos ? "" : req.target.substr(q + 1), req.target,
                     req.headers, req.body};
    std::optional<Route> route;
    {
        std::lock_guard lock(mutex_);
        // Logged before any answer, so a client that has its reply finds its request in
        // requests(), including those that end in 404.
        log_.push_back(std::move(seen));
        const std::string method = req.method == "HEAD" ? "GET" : req.method;
        for (auto it = routes_.rbegin(); it != routes_.rend() && !route; ++it)
            if (it->method == method && std::regex_match(req.path, it->regex)) route = *it;
    }
    if (route) {
        // Match results hold iterators into the string they came from, so the match is made again
        // on the copy's own path before the handler sees it.
        httplib::Request matched = req;
        std::regex_match(matched.path, matched.matches, route->regex);
        route->handler(matched, res);
        return;
    }
    if (!serve_file(req, res)) res.status = 404;
}

bool LoopbackHttp::serve_file(const httplib::Request& req, httplib::Response& res) const {
    if (!options_.files || (req.method != "GET" && req.method != "HEAD")) return false;
    // The leading "/" is removed because joining an absolute path would replace the served folder.
    // Any ".." part is refused below, and such a request ends as 404.
    const fs::path rel = fs::path(req.path).relative_path();
    for (const auto& part : rel)
        if (part == "..") return false;
    const fs::path file = *options_.files / rel;
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return false;
    res.set_content(read_file(file), file.extension() == ".json" ? "application/json" : "application/octet-stream");
    return true;
}

std::vector<SeenRequest> LoopbackHttp::requests() const {
    std::lock_guard lock(mutex_);
    return log_;
}

std::vector<SeenRequest> LoopbackHttp::requests_to(const std::string& path) const {
    std::lock_guard lock(mutex_);
    std::vector<SeenRequest> out;
    for (const auto& r : log_)
        if (r.path == path) out.push_back(r);
    return out;
}

RawHttp::RawHttp(Answer answer, bool close_after_reply) : answer_(std::move(answer)), close_after_reply_(close_after_reply) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Bound to port 0; getsockname() then writes the port the kernel chose back into this
    // structure.
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_fd_, SOMAXCONN) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
        ::pipe2(wake_, O_CLOEXEC) != 0) {
        if (listen_fd_ >= 0) ::close(listen_fd_);
        throw std::runtime_error("raw loopback server: cannot listen on 127.0.0.1");
    }
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

RawHttp::~RawHttp() {
    {
        std::lock_guard lock(mutex_);
        // The same lock guards the acceptor's check of stopping_, so a connection is either in
        // open_ and shut down here or refused there. The sockets are only shut down, because each
        // serve() closes its own.
        stopping_ = true;
        // A read of a connection being served ends at once.
        for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    // Makes wake_[0] readable, which ends the acceptor's poll() even if no client connects.
    const char byte = 0;
    (void)!::write(wake_[1], &byte, 1);
    acceptor_.join();
    for (auto& t : servers_) t.join();  // no thread is added once the acceptor has ended
    ::close(listen_fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

std::vector<RawRequest> RawHttp::requests() const {
    std::lock_guard lock(mutex_);
    return log_;
}

std::size_t RawHttp::connections() const {
    std::lock_guard lock(mutex_);
    return accepted_;
}

void RawHttp::accept_loop() {
    for (;;) {
        pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Checked before the listening socket, so a stop wins over a waiting connection.
        if (p[1].revents) return;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lock(mutex_);
        if (stopping_) {
            ::close(fd);
            return;
        }
        open_.push_back(fd);
        // The number is taken under the lock as the thread is created, so connections count from 1
        // in the order they were accepted.
        servers_.emplace_back([this, fd, n = ++accepted_] { serve(fd, n); });
    }
}

void RawHttp::serve(int fd, std::size_t connection) {
    // Holds bytes received but not yet used. They carry over to the next round, so requests sent
    // back to back on one connection are each answered in turn.
    std::string in;
    char buf[16 * 1024];
    // Appends what arrives; false at the end of the connection.
    auto more = [&] {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        in.append(buf, static_cast<std::size_t>(n));
        return true;
    };
    for (bool open = true; open;) {
        std::size_t end;
        while ((end = in.find("\r\n\r\n")) == std::string::npos)
            if (!(open = more())) break;
        if (!open) break;
        RawRequest req;
        req.connection = connection;
        // The head keeps the line break of its last header but not the blank line, so each header,
        // the last included, ends in "\r\n".
        req.head = in.substr(0, end + 2);
        in.erase(0, end + 4);
        const auto line_end = req.head.find("\r\n");
        const std::string line = req.head.substr(0, line_end);
        // The target lies between the first and the last space: in "GET /a HTTP/1.1" these are at
        // 3 and 6, which gives two characters from position 4, "/a".
        const auto sp1 = line.find(' '), sp2 = line.rfind(' ');
        req.method = line.substr(0, sp1);
        if (sp1 != std::string::npos && sp2 > sp1) req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
        std::size_t length = 0;
        // Here at points to the line break before a header. The loop stops at the final break,
        // where at + 2 equals the head's size. Without a content-length header the body is taken
        // as empty.
        for (std::size_t at = line_end; at != std::string::npos && at + 2 < req.head.size();) {
            const auto next = req.head.find("\r\n", at + 2);
            const std::string header = req.head.substr(at + 2, next - at - 2);
            const auto colon = header.find(':');
            if (colon != std::string::npos && ascii_iequals(trim_ascii(header.substr(0, colon)), "content-length"))
                length = std::stoul(std::string(trim_ascii(header.substr(colon + 1))));
            at = next;
        }
        while (in.size() < length)
            if (!(open = more())) break;
        if (!open) break;
        req.body = in.substr(0, length);
        in.erase(0, length);
        {
            std::lock_guard lock(mutex_);
            log_.push_back(req);
        }
        const std::string reply = answer_(req);
        // An empty reply closes the connection without an answer, which lets a test play a server
        // that hangs up.
        if (reply.empty()) break;
        for (std::size_t sent = 0; sent < reply.size();) {
            // send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a client
            // that has gone into an error return instead of a SIGPIPE that would end the test
            // process.
            const ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                open = false;
                break;
            }
            sent += static_cast<std::size_t>(n);
        }
        if (close_after_reply_) break;
    }
    // Removal and close happen under one lock. Otherwise the destructor could shut down a
    // descriptor number that has already been given to something else.
    std::lock_guard lock(mutex_);
    open_.erase(std::find(open_.begin(), open_.end(), fd));
    ::close(fd);
}

std::uint16_t unused_loopback_port() {
    // Below the kernel's ephemeral range: ports that servers bound to port 0 and outgoing connections are
    // given come from that range, so a port picked here stays free until its user binds it.
    static std::mutex guard;
    // Test processes running side by side should try different ports, so the process id is mixed
    // into the seed. The generator is shared by all threads, which is why the mutex is needed.
    static std::mt19937 pick(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
    // Linux's default ephemeral range starts at 32768, one above the upper bound.
    std::uniform_int_distribution<int> below_ephemeral(20000, 32767);
    std::lock_guard lock(guard);
    for (int attempt = 0; attempt < 200; ++attempt) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) break;
        sockaddr_in a = loopback(static_cast<std::uint16_t>(below_ephemeral(pick)));
        // A successful bind shows the port is free. The socket never listens or connects, so
        // closing it releases the port at once.
        const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (bound) return ntohs(a.sin_port);
    }
    throw std::runtime_error("no free loopback port");
}

// The caller owns the returned descriptor and must close it; -1 means nothing accepted the
// connection. A timeout of 0 leaves reads blocking without limit.
int connect_loopback(std::uint16_t port, int recv_timeout_seconds) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    if (recv_timeout_seconds > 0) {
        timeval tv{recv_timeout_seconds, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    return fd;
}

// True once a connection is accepted, whichever program listens there; no data is exchanged.
bool port_open(std::uint16_t port) {
    const int fd = connect_loopback(port);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

}  // namespace velmar::testing
