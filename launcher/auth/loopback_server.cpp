/*
 * Implements the loopback HTTP server as coroutines sharing one State. accept_loop turns each
 * accepted socket into a Connection and spawns read_request for it, which queues a whole request
 * or answers or drops the connection itself. next_request takes from that queue, sleeping on a
 * timer that wake cancels when something changes. State has no mutex, so everything touching it
 * must run on the same strand. The coroutines hold it by shared pointer and test closed after
 * resuming, which lets them finish after the server object is gone.
 */
#include "launcher/auth/loopback_server.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <unordered_set>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "common/file_io.hpp"
#include "common/text.hpp"

namespace velmar::auth {

using asio::ip::tcp;

namespace {

// The fallback keeps the status line well formed for a code not listed here.
const char* reason_phrase(int status) {
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    default: return "Unknown";
    }
}

}  // namespace

namespace detail {

// For "GET / HTTP/1.1\r\nHost: a\r\n\r\n" the result is offset 23 and length 4, so the body starts
// at 27. The bare "\n\n" form is tried only when the CRLF form is absent.
std::optional<std::pair<std::size_t, std::size_t>> find_head_end(std::string_view buf) {
    if (auto end = buf.find("\r\n\r\n"); end != std::string_view::npos) return std::pair{end, std::size_t{4}};
    if (auto end = buf.find("\n\n"); end != std::string_view::npos) return std::pair{end, std::size_t{2}};
    return std::nullopt;
}

std::size_t content_length(std::string_view buf, std::size_t head_end, std::size_t cap) {
    std::size_t length = 0;
    // Skips the request line. In "GET / HTTP/1.1\r\n\r\n" the next line starts at 16, past the
    // head end at 14, so the loop does not run and the length is 0.
    std::size_t line_start = buf.find('\n') + 1;
    while (line_start < head_end) {
        auto line_end = buf.find('\n', line_start);
        std::string line(buf.substr(line_start, line_end - line_start));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto colon = line.find(':');
        if (colon != std::string::npos && ascii_iequals(line.substr(0, colon), "content-length")) {
            std::string v = line.substr(colon + 1);
            // A value of blanks only gives npos here, which erases the whole string and leaves a
            // length of 0.
            v.erase(0, v.find_first_not_of(" \t"));
            length = 0;
            for (char ch : v) {
                if (ch < '0' || ch > '9') break;
                // Capping at each digit keeps the number from overflowing however many digits are
                // sent: with a cap of 65537 the intermediate value stays below 655380. Parsing
                // stops at the first non-digit, so "12abc" counts as 12.
                length = std::min<std::size_t>(length * 10 + static_cast<std::size_t>(ch - '0'), cap);
            }
        }
        if (line_end == std::string_view::npos) break;
        line_start = line_end + 1;
    }
    return length;
}

// In "GET /cb?code=a HTTP/1.1" the spaces are at 3 and 14, giving "GET" and the ten characters
// from 4. Exactly two spaces must precede "HTTP/", so a target containing a raw space is rejected.
std::optional<std::pair<std::string, std::string>> parse_request_line(std::string_view buf) {
    std::string line(buf.substr(0, buf.find('\n')));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto sp1 = line.find(' ');
    auto sp2 = sp1 == std::string::npos ? std::string::npos : line.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos || line.compare(sp2 + 1, 5, "HTTP/") != 0)
        return std::nullopt;
    return std::pair{line.substr(0, sp1), line.substr(sp1 + 1, sp2 - sp1 - 1)};
}

}  // namespace detail

// ---- listener --------------------------------------------------------------------------------

Result<LoopbackListener> bind_loopback_listener() {
    // Owned from the start, so each early return closes it. SOCK_CLOEXEC keeps programs the
    // launcher starts from inheriting the listener.
    UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int fd = sock.get();
    if (fd < 0) return Error("failed to bind loopback port: " + os_error_text(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Port 0 asks the system for a free port; getsockname below finds out which one it chose.
    addr.sin_port = 0;
    // Binding to the loopback address, not to all interfaces, keeps the port unreachable from
    // other machines.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The error text is built before the descriptor's destructor runs, so closing the socket
    // cannot change errno first.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0)
        return Error("failed to bind loopback port: " + os_error_text(errno));
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0)
        return Error("failed to read loopback port: " + os_error_text(errno));
    return LoopbackListener(std::move(sock), ntohs(bound.sin_port));
}

// ---- connections -----------------------------------------------------------------------------

namespace {

// The answer is small: a client that does not take it within this time is let go.
constexpr auto kWriteTime = std::chrono::seconds(5);
// After a failed accept for want of descriptors or memory: try again soon, without spinning.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

// Makes asynchronous operations return their error code as a value instead of throwing, so the
// coroutines can tell a timeout, a closed socket and a passing failure apart.
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// Passing means accept again at once, Resources means pause first, and Listener ends the accept
// loop.
enum class AcceptFailure { Passing, Resources, Listener };

// A connection that went away before it was taken, or a want of descriptors or memory that passes
// as connections end; anything else is the listener's own failure.
AcceptFailure accept_failure(const std::error_code& ec) {
    // The errno constants below have meaning only in the system category; the same number in
    // another category would be a different error.
    if (ec.category() != asio::error::get_system_category()) return AcceptFailure::Listener;
    switch (ec.value()) {
    case ECONNABORTED: case EPROTO: case EPERM: case EINTR: case EAGAIN: return AcceptFailure::Passing;
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: return AcceptFailure::Resources;
    default: return AcceptFailure::Listener;
    }
}

}  // namespace

// Must be owned by a shared_ptr, because the timers reach it through weak_from_this. They hold it
// weakly, so a running timer does not keep a finished connection alive.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    explicit Connection(tcp::socket socket)
        : socket_(std::move(socket)), read_limit_(socket_.get_executor()), write_limit_(socket_.get_executor()) {}

    tcp::socket& socket() { return socket_; }

    // The whole request must have arrived by then; past it, reading stops and expired() tells why.
    void limit_reading(std::chrono::milliseconds time) {
        read_limit_.expires_after(time);
        read_limit_.async_wait([weak = weak_from_this()](std::error_code ec) {
            // An error means the timer was cancelled or re-armed, so the time did not run out.
            if (ec) return;
            if (auto self = weak.lock()) {
                // Set before the cancel, so that the read which then fails can see that slowness
                // was the cause.
                self->expired_ = true;
                std::error_code ignored;
                self->socket_.cancel(ignored);
            }
        });
    }
    // Cancelling a socket aborts all its pending operations, so a read limit left running could
    // later cut off the writing of the answer.
    void stop_limit() { read_limit_.cancel(); }
    bool expired() const { return expired_; }

    // The strings are borrowed across the write, so the caller must keep them alive until this
    // finishes; awaiting the call directly does that.
    asio::awaitable<void> answer(int status, const std::string& content_type, const std::string& body) {
        std::string out = fmt::format("HTTP/1.1 {} {}\r\nServer: velmar-launcher\r\n", status, reason_phrase(status));
        if (!content_type.empty()) out += "Content-Type: " + content_type + "\r\n";
        // One answer per connection: the length tells the client where the body ends, and the
        // close header that no further request will be read.
        out += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", body.size());
        out += body;
        write_limit_.expires_after(kWriteTime);
        write_limit_.async_wait([weak = weak_from_this()](std::error_code ec) {
            if (ec) return;
            if (auto self = weak.lock()) {
                std::error_code ignored;
                self->socket_.cancel(ignored);
            }
        });
        // Sends the whole buffer or fails. Both ways lead to close, so a client that went away
        // needs no separate handling.
        auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(out), use_tuple);
        (void)ec;
        (void)n;
        write_limit_.cancel();
        close();
    }

    // Errors are ignored, so closing a connection that is already closed or broken does no harm.
    void close() {
        std::error_code ignored;
        read_limit_.cancel();
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        socket_.close(ignored);
    }

private:
    // Declared before the timers because they are built from its executor, and members are
    // initialised in declaration order.
    tcp::socket socket_;
    asio::steady_timer read_limit_;
    asio::steady_timer write_limit_;
    bool expired_ = false;
};

namespace {

// Taking the pointer by value makes the coroutine frame the owner, which keeps the connection
// alive after the request object is destroyed.
asio::awaitable<void> answer_unanswered(std::shared_ptr<Connection> conn) { co_await conn->answer(500, "", ""); }

}  // namespace

// A destructor cannot await, so the 500 is sent by a spawned coroutine. A moved-from or answered
// request has no connection and does nothing here.
CallbackRequest::~CallbackRequest() {
    if (!conn_) return;
    auto executor = conn_->socket().get_executor();
    asio::co_spawn(executor, answer_unanswered(std::move(conn_)), asio::detached);
}

asio::awaitable<void> CallbackRequest::respond(int status, std::string content_type, std::string body) {
    if (!conn_) co_return;
    // Moved out before the write starts, so a second respond or the destructor sees the request as
    // answered even while the write is still running.
    auto conn = std::move(conn_);
    co_await conn->answer(status, content_type, body);
}

// ---- server ----------------------------------------------------------------------------------

struct LoopbackServer::State {
    State(tcp::acceptor a, ServerLimits l) : acceptor(std::move(a)), limits(l) {}

    struct Ready {
        std::string method;
        std::string target;
        std::shared_ptr<Connection> conn;
    };

    tcp::acceptor acceptor;
    ServerLimits limits;
    std::unordered_set<std::shared_ptr<Connection>> reading;  // accepted, request not yet whole
    std::deque<Ready> ready;                                   // whole requests not yet handed out
    std::optional<std::string> listener_error;
    asio::steady_timer* waiter = nullptr;  // the next_request waiting, woken by a request or an error
    bool closed = false;

    // Cancelling the timer ends the wait early. With no waiter nothing is lost, because
    // next_request looks at the queue and the error before it sleeps.
    void wake() {
        if (waiter) waiter->cancel();
    }
};

namespace {

using State = LoopbackServer::State;

// Reads one request within the connection's limits and queues it; anything else is answered or
// dropped here. The connection is no longer the server's to close once its request is queued.
asio::awaitable<void> read_request(std::shared_ptr<Connection> conn, std::shared_ptr<State> state) {
    // Takes the connection out of the reading set on every way out of the coroutine, including the
    // early returns.
    struct Done {
        std::shared_ptr<Connection>& conn;
        std::shared_ptr<State>& state;
        ~Done() { state->reading.erase(conn); }
    } done{conn, state};
    const ServerLimits limits = state->limits;
    conn->limit_reading(limits.request_read_time);

    std::string buf;
    std::size_t header_end = std::string::npos;  // offset of the body
    std::size_t body_wanted = 0;                 // bytes of body still to read and discard
    char chunk[4096];
    for (;;) {
        auto [ec, got] = co_await conn->socket().async_read_some(asio::buffer(chunk), use_tuple);
        // Tested before the error: once the server is closed it has already closed this
        // connection, and the failed read needs no answer.
        if (state->closed) co_return;
        if (ec) {
            // Closed or broken before a whole request arrived; or too slow, which gets its answer.
            if (conn->expired()) co_await conn->answer(408, "", "");
            else conn->close();
            co_return;
        }
        // Bytes are stored only until the head is complete; later body bytes are merely counted,
        // so the buffer does not grow with the body.
        if (header_end == std::string::npos) {
            buf.append(chunk, got);
            auto head = detail::find_head_end(buf);
            if (!head) {
                // Checked after each chunk, so with the default limits the buffer holds at most
                // 16384 + 4096 = 20480 bytes.
                if (buf.size() > limits.max_header_bytes) {
                    conn->stop_limit();
                    co_await conn->answer(431, "", "");
                    co_return;
                }
                continue;
            }
            const auto [end, sep] = *head;
            // The chunk that crosses the limit can also contain the end of the head, so a complete
            // head has to be measured too.
            if (end > limits.max_header_bytes) {
                conn->stop_limit();
                co_await conn->answer(431, "", "");
                co_return;
            }
            header_end = end + sep;
            // Content-Length decides how much body follows; anything past the limit stays unread.
            const std::size_t length = detail::content_length(buf, end, limits.max_body_bytes + 1);
            // The last chunk of the head may carry the start of the body. With a length of 100 and
            // 30 bytes already here, 70 remain; with 120 here, none do.
            const std::size_t already = buf.size() - header_end;
            const std::size_t wanted = std::min(length, limits.max_body_bytes);
            body_wanted = wanted > already ? wanted - already : 0;
        } else {
            // Clamped at zero because the count is unsigned and a chunk may hold more than the
            // declared body.
            body_wanted = got >= body_wanted ? 0 : body_wanted - got;
        }
        if (body_wanted > 0) continue;

        // From here the request may wait for a slow handler, such as a token exchange, and the
        // read limit must not cancel its socket meanwhile.
        conn->stop_limit();
        auto line = detail::parse_request_line(buf);
        if (!line) {
            co_await conn->answer(400, "", "");
            co_return;
        }
        // The queue entry keeps its own reference to the connection, which therefore survives the
        // end of this coroutine. It is pushed before the wake so the waiter finds it.
        state->ready.push_back({std::move(line->first), std::move(line->second), conn});
        state->wake();
        co_return;
    }
}

asio::awaitable<void> accept_loop(std::shared_ptr<State> state) {
    auto executor = state->acceptor.get_executor();
    for (;;) {
        auto [ec, socket] = co_await state->acceptor.async_accept(use_tuple);
        // Closing the acceptor makes the pending accept fail; leaving here keeps that from being
        // recorded as a listener error.
        if (state->closed) co_return;
        // Without an error the value is only a filler, which is why each test below also checks
        // ec.
        const auto failure = ec ? accept_failure(ec) : AcceptFailure::Passing;
        if (ec && failure == AcceptFailure::Passing) continue;
        if (ec && failure == AcceptFailure::Resources) {
            asio::steady_timer pause(executor, kAcceptPause);
            co_await pause.async_wait(use_tuple);
            if (state->closed) co_return;
            continue;
        }
        if (ec) {
            // Ends accepting for good, but requests already queued are still handed out before
            // next_request reports this.
            state->listener_error = os_error_text(ec);
            state->wake();
            co_return;
        }
        // A game client started meanwhile must not inherit the browser's connection.
        (void)::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
        auto conn = std::make_shared<Connection>(std::move(socket));
        // Inserted before its reader is spawned, so a close that comes before the reader's first
        // step still finds the connection.
        state->reading.insert(conn);
        asio::co_spawn(executor, read_request(std::move(conn), state), asio::detached);
    }
}

}  // namespace

Result<std::unique_ptr<LoopbackServer>> LoopbackServer::build(LoopbackListener listener, asio::any_io_executor executor,
                                                              ServerLimits limits) {
    UniqueFd fd = listener.release();
    if (!fd) return Error("listener is not open");
    tcp::acceptor acceptor(executor);
    std::error_code ec;
    // The descriptor stays with fd until the acceptor has accepted it, so it has exactly one owner
    // on success and is closed on failure.
    acceptor.assign(tcp::v4(), fd.get(), ec);
    if (ec) return Error(os_error_text(ec));
    (void)fd.release();  // the acceptor owns it now
    acceptor.non_blocking(true, ec);
    if (ec) return Error(os_error_text(ec));
    auto state = std::make_shared<State>(std::move(acceptor), limits);
    asio::co_spawn(executor, accept_loop(state), asio::detached);
    // The constructor is private, so std::make_unique cannot be used here.
    return std::unique_ptr<LoopbackServer>(new LoopbackServer(std::move(state)));
}

LoopbackServer::~LoopbackServer() { close(); }

void LoopbackServer::close() {
    State& st = *state_;
    // Makes a second call harmless, as happens when the destructor follows an explicit close.
    if (st.closed) return;
    // Set before anything is closed, so that each coroutine resumed by the closing sees it and
    // stops.
    st.closed = true;
    std::error_code ignored;
    st.acceptor.close(ignored);
    // Closing only cancels the pending reads; their coroutines resume later, so the set does not
    // change during this loop.
    for (const auto& conn : st.reading) conn->close();
    // These requests are dropped without an answer. One already handed out belongs to its holder
    // and can still be answered.
    for (const auto& r : st.ready) r.conn->close();
    st.ready.clear();
    st.wake();
}

asio::awaitable<Result<std::optional<CallbackRequest>>> LoopbackServer::next_request(std::chrono::milliseconds timeout) {
    State& st = *state_;
    // The order matters: whole requests go first, then a listener failure, then the closed state.
    auto take = [&st]() -> std::optional<Result<std::optional<CallbackRequest>>> {
        if (!st.ready.empty()) {
            auto r = std::move(st.ready.front());
            st.ready.pop_front();
            return Result<std::optional<CallbackRequest>>(
                std::optional<CallbackRequest>(CallbackRequest(std::move(r.method), std::move(r.target), std::move(r.conn))));
        }
        if (st.listener_error) return Result<std::optional<CallbackRequest>>(Error(*st.listener_error));
        if (st.closed) return Result<std::optional<CallbackRequest>>(Error("server closed"));
        return std::nullopt;
    };
    if (auto now = take()) co_return std::move(*now);
    asio::steady_timer wait(co_await asio::this_coro::executor, timeout);
    // There is room for one waiter, so calls to next_request must not overlap.
    st.waiter = &wait;
    (void)co_await wait.async_wait(use_tuple);
    // Cleared before the local timer goes away, otherwise a later wake would use a dangling
    // pointer.
    st.waiter = nullptr;
    // Looks again whether the timer was cancelled or ran out, so a request arriving right at the
    // timeout is still returned.
    if (auto later = take()) co_return std::move(*later);
    co_return std::optional<CallbackRequest>{};
}

}  // namespace velmar::auth
