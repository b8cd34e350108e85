#pragma once
// Test doubles for the game-client server: an in-process fake website on loopback, a log reader
// over the real logger, and a small coroutine runner.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "launcher/dovi/handler.hpp"

namespace httplib {
class Server;
}

namespace velmar::testing {

// POST routes answer with a configurable status, body and delay, and record every request.
class DoviFakeWebsite {
public:
    struct Answer {
        int status = 200;
        std::string body;
        std::chrono::milliseconds delay{0};
    };
    struct Seen {
        std::string path;
        std::string authorization;
        std::string content_type;
        std::string body;
    };

    DoviFakeWebsite();
    ~DoviFakeWebsite();

    // "http://127.0.0.1:{port}"; also exported as VELMAR_WEBSITE_BASE for the process.
    std::string base() const;
    void answer(const std::string& path, Answer a);
    // Answers computed per request (for sequences of replies).
    void answer_with(const std::string& path, std::function<Answer(const Seen&)> fn);
    std::vector<Seen> seen(const std::string& path) const;

private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, std::function<Answer(const Seen&)>>> routes_;
    std::vector<Seen> seen_;
};

// The process's logger writing into a temporary folder; lines are read back as JSON.
class DoviTestLog {
public:
    static DoviTestLog& get();
    // Every line written so far (the writer is flushed first).
    std::vector<nlohmann::json> lines();
    // Lines whose fields.message equals message.
    std::vector<nlohmann::json> with_message(const std::string& message);
    std::size_t mark() { return lines().size(); }
    std::vector<nlohmann::json> since(std::size_t mark);

private:
    DoviTestLog();
    std::filesystem::path dir_;
    struct Guard;
    std::shared_ptr<Guard> guard_;
};

// Hooks of a handler context whose outcomes the test sets: the session provider answers
// `session` (after `session_delay`), the opener records URLs, auto-connect reads `auto_connect`.
struct DoviTestHooks {
    struct State {
        std::mutex m;
        dovi::SessionToken session = dovi::SessionToken::token("access-1");
        std::atomic<int> calls{0};
        std::vector<std::string> opened;
        std::string auto_connect = "characterSelection";
    };
    std::shared_ptr<State> state = std::make_shared<State>();

    dovi::DoviHandler make(std::shared_ptr<GameSessionRegistry> registry, asio::any_io_executor blocking) const;
    std::vector<std::string> opened() const {
        std::lock_guard lock(state->m);
        return state->opened;
    }
    void set_session(dovi::SessionToken t) const {
        std::lock_guard lock(state->m);
        state->session = std::move(t);
    }
};

// Runs coroutines to completion on an io_context, with a separate blocking pool.
struct CoRunner {
    asio::io_context io;
    asio::thread_pool blocking{4};

    template <class T>
    T run(asio::awaitable<T> task) {
        std::optional<T> out;
        asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); }, asio::detached);
        io.restart();
        io.run();
        return std::move(*out);
    }
    void run_void(asio::awaitable<void> task) {
        asio::co_spawn(io, std::move(task), asio::detached);
        io.restart();
        io.run();
    }
};

}  // namespace velmar::testing
