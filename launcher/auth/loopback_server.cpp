#include "launcher/auth/loopback_server.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "common/file_io.hpp"

namespace velmar::auth {

namespace {

std::string sys_error(int err) { return os_error_text(err); }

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

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

namespace detail {

std::optional<std::pair<std::size_t, std::size_t>> find_head_end(std::string_view buf) {
    if (auto end = buf.find("\r\n\r\n"); end != std::string_view::npos) return std::pair{end, std::size_t{4}};
    if (auto end = buf.find("\n\n"); end != std::string_view::npos) return std::pair{end, std::size_t{2}};
    return std::nullopt;
}

std::size_t content_length(std::string_view buf, std::size_t head_end, std::size_t cap) {
    std::size_t length = 0;
    std::size_t line_start = buf.find('\n') + 1;
    while (line_start < head_end) {
        auto line_end = buf.find('\n', line_start);
        std::string line(buf.substr(line_start, line_end - line_start));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto colon = line.find(':');
        if (colon != std::string::npos && lower(line.substr(0, colon)) == "content-length") {
            std::string v = line.substr(colon + 1);
            v.erase(0, v.find_first_not_of(" \t"));
            length = 0;
            for (char ch : v) {
                if (ch < '0' || ch > '9') break;
                length = std::min<std::size_t>(length * 10 + static_cast<std::size_t>(ch - '0'), cap);
            }
        }
        if (line_end == std::string_view::npos) break;
        line_start = line_end + 1;
    }
    return length;
}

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
    UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int fd = sock.get();
    if (fd < 0) return Error("failed to bind loopback port: " + sys_error(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = 0;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0)
        return Error("failed to bind loopback port: " + sys_error(errno));
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0)
        return Error("failed to read loopback port: " + sys_error(errno));
    return LoopbackListener(std::move(sock), ntohs(bound.sin_port));
}

// ---- connections -----------------------------------------------------------------------------

class Connection {
public:
    explicit Connection(int fd) : fd_(fd) {}
    int fd() const { return fd_.get(); }

    void write_all(const std::string& data) {
        // The answer is small; give the client a moment, never forever.
        std::size_t off = 0;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (off < data.size()) {
            ssize_t n = ::send(fd_.get(), data.data() + off, data.size() - off, MSG_NOSIGNAL);
            if (n > 0) {
                off += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
                if (left.count() <= 0) return;
                pollfd p{fd_.get(), POLLOUT, 0};
                ::poll(&p, 1, static_cast<int>(left.count()));
                continue;
            }
            return;
        }
    }

    void respond(int status, const std::string& content_type, const std::string& body) {
        std::string head = fmt::format("HTTP/1.1 {} {}\r\nServer: velmar-launcher\r\n", status, reason_phrase(status));
        if (!content_type.empty()) head += "Content-Type: " + content_type + "\r\n";
        head += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", body.size());
        write_all(head + body);
        ::shutdown(fd_.get(), SHUT_WR);
    }

private:
    UniqueFd fd_;
};

CallbackRequest::~CallbackRequest() {
    if (conn_) conn_->respond(500, "", "");
}

void CallbackRequest::respond(int status, const std::string& content_type, const std::string& body) {
    if (!conn_) return;
    conn_->respond(status, content_type, body);
    conn_.reset();
}

// ---- server ----------------------------------------------------------------------------------

struct LoopbackServer::Pending {
    std::shared_ptr<Connection> conn;
    std::chrono::steady_clock::time_point started;
    std::string buf;
    std::size_t header_end = std::string::npos;  // offset of the body
    std::size_t body_wanted = 0;                 // bytes of body still to read and discard
    bool failed = false;
};

Result<std::unique_ptr<LoopbackServer>> LoopbackServer::build(LoopbackListener listener, ServerLimits limits) {
    UniqueFd fd = listener.release();
    if (!fd) return Error("listener is not open");
    int flags = fcntl(fd.get(), F_GETFL, 0);
    if (flags < 0 || fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0) return Error(sys_error(errno));
    return std::unique_ptr<LoopbackServer>(new LoopbackServer(std::move(fd), limits));
}

LoopbackServer::LoopbackServer(UniqueFd fd, ServerLimits limits) : listen_fd_(std::move(fd)), limits_(limits) {}

LoopbackServer::~LoopbackServer() { close(); }

void LoopbackServer::close() {
    pending_.clear();
    listen_fd_.reset();
}

void LoopbackServer::accept_ready() {
    for (;;) {
        int c = ::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (c < 0) return;
        if (pending_.size() >= limits_.max_connections) {
            ::close(c);
            continue;
        }
        auto p = std::make_unique<Pending>();
        p->conn = std::make_shared<Connection>(c);
        p->started = std::chrono::steady_clock::now();
        pending_.push_back(std::move(p));
    }
}

Result<std::optional<CallbackRequest>> LoopbackServer::recv_timeout(std::chrono::milliseconds timeout) {
    if (!listen_fd_) return Error("server closed");
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Drop connections that took too long or broke.
        auto now = std::chrono::steady_clock::now();
        for (auto& p : pending_) {
            if (!p->failed && now - p->started > limits_.request_read_time) {
                p->conn->respond(408, "", "");
                p->failed = true;
            }
        }
        pending_.erase(std::remove_if(pending_.begin(), pending_.end(), [](auto& p) { return p->failed; }),
                       pending_.end());

        std::vector<pollfd> fds;
        fds.push_back({listen_fd_.get(), POLLIN, 0});
        for (auto& p : pending_) fds.push_back({p->conn->fd(), POLLIN, 0});
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
        if (left < 0) left = 0;
        int n = ::poll(fds.data(), fds.size(), static_cast<int>(left));
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error(sys_error(errno));
        }
        if (n == 0) return std::optional<CallbackRequest>{};
        if (fds[0].revents & (POLLERR | POLLNVAL)) return Error("listener failed");
        if (fds[0].revents & POLLHUP) return Error("listener shut down");

        for (std::size_t i = 1; i < fds.size(); ++i) {
            if (!fds[i].revents) continue;
            Pending& p = *pending_[i - 1];
            char chunk[4096];
            ssize_t got = ::recv(p.conn->fd(), chunk, sizeof chunk, 0);
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
            if (got <= 0) {
                p.failed = true;  // closed or broken before a whole request arrived
                continue;
            }
            if (p.header_end == std::string::npos) {
                p.buf.append(chunk, static_cast<std::size_t>(got));
                auto head = detail::find_head_end(p.buf);
                if (!head) {
                    if (p.buf.size() > limits_.max_header_bytes) {
                        p.conn->respond(431, "", "");
                        p.failed = true;
                    }
                    continue;
                }
                const auto [end, sep] = *head;
                if (end > limits_.max_header_bytes) {
                    p.conn->respond(431, "", "");
                    p.failed = true;
                    continue;
                }
                p.header_end = end + sep;
                // Content-Length decides how much body follows; anything past the limit stays unread.
                const std::size_t length = detail::content_length(p.buf, end, limits_.max_body_bytes + 1);
                std::size_t already = p.buf.size() - p.header_end;
                std::size_t wanted = std::min(length, limits_.max_body_bytes);
                p.body_wanted = wanted > already ? wanted - already : 0;
            } else {
                std::size_t g = static_cast<std::size_t>(got);
                p.body_wanted = g >= p.body_wanted ? 0 : p.body_wanted - g;
            }
            if (p.body_wanted > 0) continue;

            // A whole request: parse its request line.
            auto line = detail::parse_request_line(p.buf);
            if (!line) {
                p.conn->respond(400, "", "");
                p.failed = true;
                continue;
            }
            CallbackRequest req(std::move(line->first), std::move(line->second), p.conn);
            p.conn.reset();
            pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(i - 1));
            return std::optional<CallbackRequest>(std::move(req));
        }
        if (fds[0].revents & POLLIN) accept_ready();
        if (std::chrono::steady_clock::now() >= until) return std::optional<CallbackRequest>{};
    }
}

}  // namespace velmar::auth
