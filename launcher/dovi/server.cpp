#include "launcher/dovi/server.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "launcher/dispatch/app.hpp"
#include "launcher/dovi/dispatch.hpp"
#include "launcher/logging/log.hpp"
#include "launcher/platform/peer.hpp"
#include "launcher/runtime/runtime.hpp"
#include "launcher/state/app_state.hpp"

namespace velmar::dovi {

using asio::ip::tcp;
namespace {

constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
// After a failed accept: a persistent error must not spin a core or flood the log.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(250);

log::Fields dovi(log::Fields more) {
    return log::target_fields("dovi", std::move(more));
}

std::string endpoint_text(const tcp::endpoint& ep) { return fmt::format("{}:{}", ep.address().to_string(), ep.port()); }

// Reads one whole message. Returns none at the end of the stream (the peer closed), the frame, or an error.
asio::awaitable<Result<std::optional<Bytes>>> frame_thrift_message(tcp::socket& socket) {
    ThriftFramer framer;
    while (!framer.done()) {
        auto space = framer.prepare();
        if (!space.ok()) co_return std::move(space).error();
        auto [ec, n] = co_await asio::async_read(socket, asio::buffer(space->data(), space->size()), use_tuple);
        if (ec == asio::error::eof) co_return std::optional<Bytes>();
        if (ec) co_return Error(ec.message());
        (void)n;
        if (auto st = framer.commit(); !st) co_return std::move(st).error();
    }
    co_return std::optional<Bytes>(std::move(framer.frame()));
}

// Success when the connection ended in order (the peer closed, or a dispatch error closed it).
asio::awaitable<Status> serve_dovi_connection(tcp::socket& socket, const DoviHandler& handler) {
    for (;;) {
        auto framed = co_await frame_thrift_message(socket);
        if (!framed.ok()) co_return std::move(framed).error();
        if (!framed.value()) co_return Status{};
        const Bytes& frame = **framed;

        Bytes out;
        out.reserve(kInitialBufferBytes);
        ThriftReader reader(frame);
        Status dispatched = co_await [&]() -> asio::awaitable<Status> {
            auto begin = VELMAR_CO_TRY(reader.read_message_begin());
            if (begin.type != kCall && begin.type != kOneway)
                co_return Error(fmt::format("thrift: unexpected msg_type {}", begin.type));
            co_return co_await dispatch_dovi_call(handler, reader, begin.name, begin.seqid, out);
        }();
        if (!dispatched) {
            log::warn(kServerModule, "dispatch error — closing client", dovi({{"error", dispatched.error().full()}}));
            co_return Status{};
        }
        auto [ec, n] = co_await asio::async_write(socket, asio::buffer(out), use_tuple);
        if (ec) co_return Error(ec.message());
        if (n != out.size()) co_return Error("write took no bytes");
    }
}

platform::TcpEnd tcp_end(const tcp::endpoint& ep) {
    const auto address = ep.address();
    if (address.is_v4()) return platform::tcp_end_v4(address.to_v4().to_bytes(), ep.port());
    return platform::tcp_end_v6(address.to_v6().to_bytes(), ep.port());
}

using Verdict = Result<platform::PeerVerdict>;
using VerdictChannel = asio::experimental::concurrent_channel<void(asio::error_code, Verdict)>;

// Peer checks go in rounds, one at a time: a round takes every connection waiting at its start and
// classifies them all with one read of the socket tables and one look at the game clients' processes,
// so however many strangers connect, a game client waits for at most the round under way and its own.
class PeerGate : public std::enable_shared_from_this<PeerGate> {
public:
    PeerGate(asio::any_io_executor executor, asio::any_io_executor blocking,
             std::shared_ptr<const platform::GameClients> clients)
        : executor_(std::move(executor)), blocking_(std::move(blocking)), clients_(std::move(clients)) {}

    asio::awaitable<Verdict> check(platform::PeerQuery query) {
        auto answer = std::make_shared<VerdictChannel>(executor_, 1);
        bool start = false;
        {
            std::lock_guard lock(mutex_);
            waiting_.push_back({query, answer});
            start = !std::exchange(running_, true);
        }
        if (start) asio::co_spawn(executor_, run_rounds(shared_from_this()), asio::detached);
        auto [ec, verdict] = co_await answer->async_receive(use_tuple);
        if (ec) co_return Verdict(Error(ec.message()));
        co_return std::move(verdict);
    }

private:
    struct Waiting {
        platform::PeerQuery query;
        std::shared_ptr<VerdictChannel> answer;
    };

    static asio::awaitable<void> run_rounds(std::shared_ptr<PeerGate> self) {
        for (;;) {
            std::vector<Waiting> round;
            {
                std::lock_guard lock(self->mutex_);
                if (self->waiting_.empty()) {
                    self->running_ = false;
                    co_return;
                }
                round.swap(self->waiting_);
            }
            std::vector<platform::PeerQuery> queries;
            queries.reserve(round.size());
            for (const auto& w : round) queries.push_back(w.query);
            std::vector<Verdict> verdicts;
            try {
                auto classify = [clients = self->clients_, queries = std::move(queries)] {
                    return platform::classify_loopback_peers(*clients, queries);
                };
                // Not a conditional expression around co_await: g++ 12 destroys its result too early there.
                if (self->blocking_) verdicts = co_await run_blocking(self->blocking_, std::move(classify));
                else verdicts = classify();
            } catch (const std::exception& e) {
                verdicts.assign(round.size(), Verdict(Error(e.what())));
            }
            for (std::size_t i = 0; i < round.size(); ++i)
                (void)round[i].answer->try_send(asio::error_code{}, std::move(verdicts[i]));
        }
    }

    asio::any_io_executor executor_;
    asio::any_io_executor blocking_;
    std::shared_ptr<const platform::GameClients> clients_;
    std::mutex mutex_;
    std::vector<Waiting> waiting_;
    bool running_ = false;
};

// Refusals are logged at a bounded rate: the first at once, those after it within the interval as one
// line at its end, with the number of refusals the line stands for.
class RefusalLog : public std::enable_shared_from_this<RefusalLog> {
public:
    RefusalLog(asio::any_io_executor executor, std::chrono::milliseconds interval)
        : executor_(std::move(executor)), interval_(interval) {}

    void refused(const std::string& peer, std::optional<std::string> error) {
        std::lock_guard lock(mutex_);
        const auto now = std::chrono::steady_clock::now();
        if (!flush_pending_ && now >= quiet_until_) {
            write(peer, error, 1);
            quiet_until_ = now + interval_;
            return;
        }
        ++held_;
        last_peer_ = peer;
        last_error_ = std::move(error);
        if (std::exchange(flush_pending_, true)) return;
        auto timer = std::make_shared<asio::steady_timer>(executor_, quiet_until_);
        timer->async_wait([self = shared_from_this(), timer](std::error_code) { self->flush(); });
    }

private:
    void flush() {
        std::lock_guard lock(mutex_);
        flush_pending_ = false;
        if (held_ == 0) return;
        write(last_peer_, last_error_, std::exchange(held_, 0));
        quiet_until_ = std::chrono::steady_clock::now() + interval_;
    }

    static void write(const std::string& peer, const std::optional<std::string>& error, std::size_t count) {
        log::Fields f = dovi({{"peer", peer}});
        if (error) f["error"] = *error;
        f["refused"] = count;
        log::warn(kServerModule, "client refused — not a game client of this launcher", std::move(f));
    }

    asio::any_io_executor executor_;
    const std::chrono::milliseconds interval_;
    std::mutex mutex_;
    std::chrono::steady_clock::time_point quiet_until_{};
    bool flush_pending_ = false;
    std::size_t held_ = 0;
    std::string last_peer_;
    std::optional<std::string> last_error_;
};

// What every connection of one server shares besides the handler.
struct Gatekeeping {
    std::shared_ptr<PeerGate> gate;
    std::shared_ptr<RefusalLog> refusals;
};

// The peer must be a game client we started, or a process it started. Whenever that cannot be
// established (the lookup failed, the peer has gone, or we may not inspect it) the peer is refused.
asio::awaitable<bool> peer_allowed(tcp::socket& socket, const Gatekeeping& keep, const std::string& peer) {
    std::error_code ec1, ec2;
    auto local = socket.local_endpoint(ec1);
    auto remote = socket.remote_endpoint(ec2);
    Verdict verdict = Error("the connection's ends are unknown");
    if (!ec1 && !ec2) verdict = co_await keep.gate->check({tcp_end(local), tcp_end(remote)});
    if (verdict.ok() && *verdict == platform::PeerVerdict::GameClient) co_return true;
    keep.refusals->refused(peer, verdict.ok() ? std::nullopt : std::optional<std::string>(verdict.error().full()));
    co_return false;
}

asio::awaitable<void> dovi_client_task(tcp::socket socket, DoviHandler handler, Gatekeeping keep, std::string peer) {
    if (co_await peer_allowed(socket, keep, peer)) {
        log::info(kServerModule, "client connected", dovi({{"peer", peer}}));
        Status st = co_await serve_dovi_connection(socket, handler);
        if (!st) log::warn(kServerModule, "client connection ended", dovi({{"error", st.error().full()}}));
    }
    std::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

}  // namespace

struct DoviServer::Impl {
    explicit Impl(asio::any_io_executor ex) : acceptor(ex) {}
    tcp::acceptor acceptor;
};

DoviServer::~DoviServer() = default;

void DoviServer::close() {
    auto impl = impl_;
    asio::post(impl->acceptor.get_executor(), [impl] {
        std::error_code ignored;
        impl->acceptor.close(ignored);
    });
}

namespace {

asio::awaitable<void> dovi_accept_loop(std::shared_ptr<DoviServer::Impl> impl, DoviHandler handler,
                                       DoviServerOptions options) {
    auto executor = co_await asio::this_coro::executor;
    Gatekeeping keep{std::make_shared<PeerGate>(executor, handler.blocking, handler.game_clients),
                     std::make_shared<RefusalLog>(executor, options.refusal_log_interval)};
    for (;;) {
        auto [ec, socket] = co_await impl->acceptor.async_accept(use_tuple);
        if (ec == asio::error::operation_aborted || !impl->acceptor.is_open()) co_return;  // closed
        if (ec) {
            log::warn(kServerModule, "accept failed", dovi({{"error", ec.message()}}));
            asio::steady_timer pause(executor, kAcceptBackoff);
            co_await pause.async_wait(use_tuple);
            continue;
        }
        // The game client the launcher starts next must not hold this connection.
        (void)::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
        // Nothing here may end the loop: a failure to start one connection's task drops that connection.
        bool started = false;
        try {
            std::error_code pe;
            auto remote = socket.remote_endpoint(pe);
            std::string peer = pe ? std::string("unknown") : endpoint_text(remote);
            asio::co_spawn(executor, dovi_client_task(std::move(socket), handler, keep, std::move(peer)), asio::detached);
            started = true;
        } catch (const std::exception& e) {
            log::warn(kServerModule, "accept failed", dovi({{"error", e.what()}}));
        }
        if (!started) {
            asio::steady_timer pause(executor, kAcceptBackoff);
            co_await pause.async_wait(use_tuple);
        }
    }
}

}  // namespace

Result<std::shared_ptr<DoviServer>> listen_dovi(DoviHandler handler, asio::any_io_executor executor, std::string host,
                                                DoviServerOptions options) {
    auto impl = std::make_shared<DoviServer::Impl>(executor);
    std::error_code ec;
    tcp::resolver resolver(executor);
    auto results = resolver.resolve(host, "0", tcp::resolver::numeric_service, ec);
    if (ec) return Error(ec.message());
    std::error_code last = ec;
    bool bound = false;
    for (const auto& entry : results) {
        std::error_code e;
        // Close-on-exec from the start: a game client that inherited the listener would take the
        // connections meant for the launcher, and keep its port open after it quits.
        const auto protocol = entry.endpoint().protocol();
        const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
        if (fd < 0) e = std::error_code(errno, std::system_category());
        if (!e) impl->acceptor.assign(protocol, fd, e);
        if (e && fd >= 0) ::close(fd);
        if (!e) impl->acceptor.bind(entry.endpoint(), e);
        if (!e) impl->acceptor.listen(asio::socket_base::max_listen_connections, e);
        if (!e) {
            bound = true;
            break;
        }
        last = e;
        std::error_code ignored;
        impl->acceptor.close(ignored);
    }
    if (!bound) return Error(last ? last.message() : "could not resolve to any address");
    auto local = impl->acceptor.local_endpoint(ec);
    if (ec) return Error(ec.message());

    auto server = std::make_shared<DoviServer>();
    server->impl_ = impl;
    server->port_ = local.port();
    log::info(kServerModule, "Thrift server listening", dovi({{"port", server->port_}}));
    asio::co_spawn(executor, dovi_accept_loop(impl, std::move(handler), options), asio::detached);
    return server;
}

std::shared_ptr<DoviServer> start_dovi_server_with(DoviHandler handler, asio::any_io_executor executor,
                                                   std::atomic<std::uint16_t>& port_cell, std::string host,
                                                   DoviServerOptions options) {
    auto server = listen_dovi(std::move(handler), executor, std::move(host), options);
    if (!server.ok()) {
        log::error(kLibModule, "Dovi failed to start", dovi({{"error", server.error().full()}}));
        return nullptr;
    }
    log::info(kLibModule, "Dovi up", dovi({{"port", (*server)->port()}}));
    // Published last: a reader that sees a non-zero port can connect.
    port_cell.store((*server)->port());
    return *server;
}

asio::awaitable<void> start_dovi_server(App app) {
    auto executor = co_await asio::this_coro::executor;
    DoviHandler handler = build_dovi_handler(app);
    // The server lives as long as its accept loop, which holds its own share of it.
    (void)start_dovi_server_with(std::move(handler), executor, *app.state->dovi_port);
}

}  // namespace velmar::dovi
