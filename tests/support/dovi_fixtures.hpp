#pragma once
// Test doubles for the game-client server: Thrift binary messages built byte by byte, handler hooks
// whose outcomes the test sets, and a small coroutine runner.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "launcher/http/engine.hpp"
#include "launcher/dovi/handler.hpp"

namespace velmar::testing {

class ThriftMsg {
public:
    using Bytes = std::vector<std::uint8_t>;

    ThriftMsg& u8(std::uint8_t v) { b_.push_back(v); return *this; }
    ThriftMsg& i16(std::int16_t v) { return u8(std::uint8_t(std::uint16_t(v) >> 8)).u8(std::uint8_t(v)); }
    ThriftMsg& i32(std::int64_t v) {
        auto u = static_cast<std::uint32_t>(v);
        return u8(u >> 24).u8(u >> 16).u8(u >> 8).u8(u);
    }
    ThriftMsg& raw(std::string_view s) { b_.insert(b_.end(), s.begin(), s.end()); return *this; }
    ThriftMsg& str(std::string_view s) { return i32(std::int64_t(s.size())).raw(s); }
    ThriftMsg& field(std::uint8_t type, std::int16_t id) { return u8(type).i16(id); }
    ThriftMsg& sfield(std::int16_t id, std::string_view s) { return field(11, id).str(s); }
    ThriftMsg& ifield(std::int16_t id, std::int32_t v) { return field(8, id).i32(v); }
    ThriftMsg& stop() { return u8(0); }
    // Version word 0x8001, the type, the name and the seqid.
    ThriftMsg& begin(std::string_view name, std::int32_t seqid, std::uint8_t type = 1) {
        return u8(0x80).u8(0x01).u8(0x00).u8(type).str(name).i32(seqid);
    }

    const Bytes& bytes() const { return b_; }
    std::string text() const { return std::string(b_.begin(), b_.end()); }
    operator const Bytes&() const { return b_; }

private:
    Bytes b_;
};

// A CALL with a struct of string fields numbered from 1.
inline ThriftMsg call_with_strings(std::string_view name, std::int32_t seqid, std::vector<std::string> args) {
    ThriftMsg m;
    m.begin(name, seqid);
    std::int16_t id = 1;
    for (const auto& a : args) m.sfield(id++, a);
    m.stop();
    return m;
}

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

// Runs coroutines to completion on an io_context, with a separate blocking pool and an HTTP engine.
struct CoRunner {
    asio::io_context io;
    asio::thread_pool blocking{4};
    std::shared_ptr<http::Engine> engine = std::make_shared<http::Engine>(io.get_executor());

    ~CoRunner() {
        // The engine's loop objects go while the loop still runs.
        engine->shutdown();
        io.restart();
        io.poll();
    }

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
