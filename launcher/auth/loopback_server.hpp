#pragma once
// A minimal HTTP/1.1 server for the sign-in callback, built on a listener that is already bound
// to 127.0.0.1. It hands out one complete request at a time; a request dropped unanswered is
// answered with status 500 and an empty body. Header size, body size and the time a client may
// take to send its request are bounded per connection; no number of connections fills it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "common/error.hpp"
#include "common/file_io.hpp"

namespace velmar::auth {

// A TCP listener on 127.0.0.1 (owns the socket).
class LoopbackListener {
public:
    LoopbackListener() = default;
    LoopbackListener(UniqueFd fd, std::uint16_t port) : fd_(std::move(fd)), port_(port) {}

    int fd() const { return fd_.get(); }
    std::uint16_t port() const { return port_; }
    UniqueFd release() { return std::move(fd_); }

private:
    UniqueFd fd_;
    std::uint16_t port_ = 0;
};

// Binds 127.0.0.1 on a port the system picks. Errors: "failed to bind loopback port: {}",
// "failed to read loopback port: {}" (the listener is closed then).
Result<LoopbackListener> bind_loopback_listener();

struct ServerLimits {
    std::size_t max_header_bytes = 16 * 1024;
    std::size_t max_body_bytes = 64 * 1024;  // read and discarded; the rest is never read
    std::chrono::milliseconds request_read_time{10'000};
};

class Connection;

// One complete request. Answer it once; dropping it unanswered answers 500 with an empty body.
class CallbackRequest {
public:
    CallbackRequest(std::string method, std::string target, std::shared_ptr<Connection> conn)
        : method_(std::move(method)), target_(std::move(target)), conn_(std::move(conn)) {}
    CallbackRequest(CallbackRequest&&) noexcept = default;
    CallbackRequest& operator=(CallbackRequest&&) noexcept = default;
    ~CallbackRequest();

    const std::string& method() const { return method_; }
    const std::string& target() const { return target_; }

    // Writes the answer and closes the connection; returns once it is written, or has failed, or the
    // client has taken too long to read it (failures are ignored). A second answer does nothing.
    asio::awaitable<void> respond(int status, std::string content_type, std::string body);
    bool answered() const { return !conn_; }

private:
    std::string method_;
    std::string target_;
    std::shared_ptr<Connection> conn_;
};

namespace detail {
// Where the request head ends: the offset of its blank line and that line break's length ("\r\n\r\n"
// or "\n\n"); none until it has arrived.
std::optional<std::pair<std::size_t, std::size_t>> find_head_end(std::string_view buf);
// The Content-Length of the head that ends at head_end (the last one wins), at most cap.
std::size_t content_length(std::string_view buf, std::size_t head_end, std::size_t cap);
// Method and target of "METHOD TARGET HTTP/..."; none for any other first line.
std::optional<std::pair<std::string, std::string>> parse_request_line(std::string_view buf);
}  // namespace detail

// Every connection is read side by side on the event loop, each within its own limits, so clients
// that send nothing, send slowly or never finish do not keep a whole request from being handed out.
// The server and the coroutines that use it run on one strand (or any single-threaded executor).
class LoopbackServer {
public:
    // Takes the listener over and starts accepting on the executor. Error: the system's text.
    static Result<std::unique_ptr<LoopbackServer>> build(LoopbackListener listener, asio::any_io_executor executor,
                                                         ServerLimits limits = {});
    ~LoopbackServer();

    // The next complete request within the timeout; none on timeout; an error for a failure of the
    // listener itself.
    asio::awaitable<Result<std::optional<CallbackRequest>>> next_request(std::chrono::milliseconds timeout);

    // Closes the listener and every connection not handed out.
    void close();

    struct State;

private:
    explicit LoopbackServer(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace velmar::auth
