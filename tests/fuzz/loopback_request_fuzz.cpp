// The sign-in callback server reading a whole request from a real connection: the input's bytes go
// out in pieces, and each piece is read by the server before the next is sent. A plain reading of the
// same pieces here (the head up to its blank line within the header cap, then as much body as
// Content-Length asks within the body cap) predicts how it ends: the request handed out with its
// method and target, an answer of 400 or 431, or nothing but the connection's end when the bytes stop
// before the request is whole. The server's limits come from the input too.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "common/file_io.hpp"
#include "launcher/auth/loopback_server.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

using namespace velmar::auth;
using velmar::fuzz::broken;

// The server's reads: at most this many bytes at a time.
constexpr std::size_t kReadSize = 4096;

struct Outcome {
    enum class Kind { Incomplete, Answered, Handed } kind = Kind::Incomplete;
    int status = 0;
    std::string method, target;
    std::size_t piece = 0;   // the piece whose bytes decided it
    std::size_t unread = 0;  // the bytes of that piece the server then leaves unread
};

std::size_t declared_length(std::string_view head, std::size_t end, std::size_t cap) {
    std::size_t length = 0;
    for (std::size_t at = head.find('\n') + 1; at < end;) {
        const std::size_t nl = head.find('\n', at);
        std::string line(head.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at));
        if (line.ends_with('\r')) line.pop_back();
        const auto colon = line.find(':');
        std::string name = line.substr(0, colon);
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (colon != std::string::npos && name == "content-length") {
            std::size_t i = line.find_first_not_of(" \t", colon + 1);
            unsigned __int128 v = 0;
            for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) v = std::min<unsigned __int128>(v * 10 + (line[i] - '0'), cap);
            length = static_cast<std::size_t>(v);
        }
        if (nl == std::string_view::npos) break;
        at = nl + 1;
    }
    return length;
}

Outcome predict(const std::vector<std::string>& pieces, const ServerLimits& limits) {
    std::string head;
    bool have_head = false;
    std::size_t body_left = 0;
    for (std::size_t p = 0; p < pieces.size(); ++p) {
        for (std::size_t off = 0; off < pieces[p].size(); off += kReadSize) {
            const std::string_view chunk = std::string_view(pieces[p]).substr(off, kReadSize);
            if (!have_head) {
                head += chunk;
                std::size_t end = head.find("\r\n\r\n"), sep = 4;
                if (end == std::string::npos) end = head.find("\n\n"), sep = 2;
                if (end == std::string::npos) {
                    if (head.size() > limits.max_header_bytes) return {Outcome::Kind::Answered, 431, {}, {}, p, 0};
                    continue;
                }
                if (end > limits.max_header_bytes) return {Outcome::Kind::Answered, 431, {}, {}, p, 0};
                have_head = true;
                const std::size_t wanted = std::min(declared_length(head, end, limits.max_body_bytes + 1), limits.max_body_bytes);
                const std::size_t already = head.size() - end - sep;
                body_left = wanted > already ? wanted - already : 0;
            } else {
                body_left -= std::min(body_left, chunk.size());
            }
            if (body_left > 0) continue;
            // "METHOD TARGET HTTP/..." on the first line.
            std::string line = head.substr(0, head.find('\n'));
            if (line.ends_with('\r')) line.pop_back();
            const auto sp1 = line.find(' ');
            const std::string rest = sp1 == std::string::npos ? "" : line.substr(sp1 + 1);
            const auto sp2 = rest.find(' ');
            if (sp1 == std::string::npos || sp2 == std::string::npos || rest.substr(sp2 + 1, 5) != "HTTP/")
                return {Outcome::Kind::Answered, 400, {}, {}, p, 0};
            return {Outcome::Kind::Handed, 0, line.substr(0, sp1), rest.substr(0, sp2), p,
                    pieces[p].size() - off - chunk.size()};
        }
    }
    return {Outcome::Kind::Incomplete, 0, {}, {}, pieces.size(), 0};
}

std::string answer_text(int status, const char* reason, std::string_view type, std::string_view body) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nServer: velmar-launcher\r\n";
    if (!type.empty()) out += "Content-Type: " + std::string(type) + "\r\n";
    return out + "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
}

// Runs what is ready until nothing is; false once `want` has not come true over many rounds of it.
template <class Want>
bool run_until(asio::io_context& io, Want want) {
    for (int idle = 0; !want();) {
        if (io.poll() > 0) {
            idle = 0;
        } else if (++idle > 20000) {
            return false;
        } else {
            ::sched_yield();
        }
    }
    return true;
}

int unread_bytes(int fd) {
    int n = 0;
    return ::ioctl(fd, FIONREAD, &n) == 0 ? n : 0;
}

// The server's end of the connection: the socket whose peer is the client (opened after it, so at
// most a few numbers past it).
int server_end(const sockaddr_in& client, int client_fd) {
    for (int fd = 3; fd < client_fd + 16; ++fd) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 && peer.sin_port == client.sin_port &&
            peer.sin_addr.s_addr == client.sin_addr.s_addr && peer.sin_family == AF_INET)
            return fd;
    }
    return -1;
}

// One input, apart from the extern "C" entry: GCC 12 gives two of the lambdas below the same symbol
// when they are defined inside such a function.
int run_one(const std::uint8_t* data, std::size_t size) {
    velmar::fuzz::Input in(data, size);
    ServerLimits limits;
    limits.max_header_bytes = 1 + std::size_t{in.byte()} * 64;
    limits.max_body_bytes = std::size_t{in.byte()} * 32;
    // The pieces: each a length (two bytes) and that many bytes, at most 64 of them.
    std::vector<std::string> pieces;
    while (!in.empty() && pieces.size() < 64) pieces.emplace_back(in.take(in.number<std::uint16_t>()));
    const Outcome expected = predict(pieces, limits);

    asio::io_context io;
    // One listening socket for the whole run, each input's server built on a copy of its descriptor: a
    // connection whose client ended its side first leaves that side in TIME_WAIT for a minute, and a
    // new listener per input would soon find no loopback port free.
    static const LoopbackListener shared = [] {
        auto listener = bind_loopback_listener();
        if (!listener.ok()) broken("no loopback port", listener.error().full());
        return std::move(*listener);
    }();
    const std::uint16_t port = shared.port();
    velmar::UniqueFd copy(::fcntl(shared.fd(), F_DUPFD_CLOEXEC, 0));
    if (!copy) broken("the listener cannot be copied");
    auto built = LoopbackServer::build(LoopbackListener(std::move(copy), port), io.get_executor(), limits);
    if (!built.ok()) broken("no server", built.error().full());
    auto server = std::move(*built);

    velmar::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Closed with a reset once the server has ended its side, the connection leaves neither end in
    // TIME_WAIT.
    const linger reset_on_close{1, 0};
    ::setsockopt(client.get(), SOL_SOCKET, SO_LINGER, &reset_on_close, sizeof reset_on_close);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) broken("no connection");
    sockaddr_in own{};
    socklen_t own_len = sizeof own;
    ::getsockname(client.get(), reinterpret_cast<sockaddr*>(&own), &own_len);
    ::fcntl(client.get(), F_SETFL, O_NONBLOCK);
    int server_fd = -1;
    if (!run_until(io, [&] { return (server_fd = server_end(own, client.get())) >= 0; })) broken("the connection is not taken");
    (void)io.poll();

    std::string received;
    bool ended = false;
    auto receive = [&] {
        char buf[4096];
        for (;;) {
            const ssize_t n = ::recv(client.get(), buf, sizeof buf, 0);
            if (n > 0) received.append(buf, static_cast<std::size_t>(n));
            else {
                if (n == 0 || errno != EAGAIN) ended = true;
                return;
            }
        }
    };
    // Each piece is sent once the one before has been read, as long as the request is still open.
    for (std::size_t p = 0; p < pieces.size() && p <= expected.piece; ++p) {
        std::size_t off = 0;
        const bool sent = run_until(io, [&] {
            const ssize_t n = ::send(client.get(), pieces[p].data() + off, pieces[p].size() - off, MSG_NOSIGNAL);
            if (n > 0) off += static_cast<std::size_t>(n);
            else if (n < 0 && errno != EAGAIN) broken("the server went away while the request was still open");
            return off == pieces[p].size();
        });
        if (!sent) broken("the server stops taking the request's bytes");
        // Read up to where the request is decided, and no further.
        const std::size_t left = p < expected.piece ? 0 : expected.unread;
        if (expected.kind != Outcome::Kind::Answered || p < expected.piece)
            if (!run_until(io, [&] { return unread_bytes(server_fd) == static_cast<int>(left); }))
                broken("the server stops reading before the request is whole, or reads past it");
        (void)io.poll();
    }
    if (expected.kind == Outcome::Kind::Incomplete) ::shutdown(client.get(), SHUT_WR);

    // The request as handed out, answered here.
    bool taken = false;
    std::optional<CallbackRequest> request;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        auto next = co_await server->next_request(std::chrono::milliseconds(0));
        if (!next.ok()) broken("the server fails", next.error().full());
        request = std::move(*next);
        if (request) co_await request->respond(200, "text/plain", "signed in");
        taken = true;
    }, asio::detached);
    if (!run_until(io, [&] { return taken; })) broken("no request is handed out or refused");
    if (!run_until(io, [&] { receive(); return ended; })) broken("the connection does not end");

    switch (expected.kind) {
    case Outcome::Kind::Handed:
        if (!request) broken("a whole request is not handed out");
        if (request->method() != expected.method || request->target() != expected.target)
            broken("a request read otherwise", request->method() + " " + request->target());
        if (received != answer_text(200, "OK", "text/plain", "signed in")) broken("another answer", received);
        break;
    case Outcome::Kind::Answered:
        if (request) broken("a refused request is handed out", request->target());
        if (received != answer_text(expected.status, expected.status == 431 ? "Request Header Fields Too Large" : "Bad Request", "", ""))
            broken("another refusal", received);
        break;
    case Outcome::Kind::Incomplete:
        if (request) broken("a request is handed out before it is whole", request->target());
        if (!received.empty()) broken("an answer to a request that never ended", received);
        break;
    }
    request.reset();
    server->close();
    server.reset();
    client.reset();
    io.restart();
    io.run();
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return run_one(data, size); }
