#pragma once
// The game-client server: a TCP listener on the loopback interface, one task per connection, one
// message at a time per connection.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "common/error.hpp"
#include "launcher/dovi/handler.hpp"

namespace velmar {
struct App;
}

namespace velmar::dovi {

inline constexpr std::string_view kServerModule = "velmar_launcher_lib::dovi::server";
inline constexpr std::string_view kLibModule = "velmar_launcher_lib";

struct DoviServerOptions {
    // Refusals of strangers are logged at most once per interval, each line with its count.
    std::chrono::milliseconds refusal_log_interval{10'000};
};

// A listening server. close() stops accepting; connections already served run to their end.
class DoviServer {
public:
    ~DoviServer();
    std::uint16_t port() const { return port_; }
    void close();

    struct Impl;

private:
    friend Result<std::shared_ptr<DoviServer>> listen_dovi(DoviHandler, asio::any_io_executor, std::string,
                                                           DoviServerOptions);
    std::shared_ptr<Impl> impl_;
    std::uint16_t port_ = 0;
};

// Binds host:0 (the system picks the port) and starts the accept loop on the executor.
Result<std::shared_ptr<DoviServer>> listen_dovi(DoviHandler handler, asio::any_io_executor executor,
                                                std::string host = "127.0.0.1", DoviServerOptions options = {});

// The start-up task: builds the handler, listens, logs, then publishes the port in port_cell.
// Fails only by logging "Dovi failed to start"; the port then stays 0. The server is returned for
// callers that need to stop it (tests).
std::shared_ptr<DoviServer> start_dovi_server_with(DoviHandler handler, asio::any_io_executor executor,
                                                   std::atomic<std::uint16_t>& port_cell,
                                                   std::string host = "127.0.0.1",
                                                   DoviServerOptions options = {});

// Started once per process by the setup hook, as a background task on the runtime.
asio::awaitable<void> start_dovi_server(App app);

}  // namespace velmar::dovi
