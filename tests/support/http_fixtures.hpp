#pragma once
// A runtime with an HTTP engine of its own, for tests of the website client and the engine, and a way
// to run any coroutine to its end from a test's thread.

#include <exception>
#include <future>
#include <memory>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "launcher/http/engine.hpp"
#include "launcher/runtime/runtime.hpp"

namespace velmar::testing {

namespace detail {
template <class T>
asio::awaitable<void> deliver(asio::awaitable<T> task, std::shared_ptr<std::promise<T>> out) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            out->set_value();
        } else {
            out->set_value(co_await std::move(task));
        }
    } catch (...) {
        out->set_exception(std::current_exception());
    }
}
}  // namespace detail

// Starts the coroutine on the executor; its result, once it has ended, through the future.
template <class T>
std::future<T> start_on(const asio::any_io_executor& executor, asio::awaitable<T> task) {
    auto out = std::make_shared<std::promise<T>>();
    auto f = out->get_future();
    asio::co_spawn(executor, detail::deliver(std::move(task), out), asio::detached);
    return f;
}

// Runs the coroutine on the executor and waits for its result.
template <class T>
T run_on(const asio::any_io_executor& executor, asio::awaitable<T> task) {
    return start_on(executor, std::move(task)).get();
}

// A runtime and its HTTP engine; run() and start() put coroutines on the runtime's workers.
class EngineRig {
public:
    explicit EngineRig(std::size_t workers = 2, std::size_t blocking_threads = 1) : runtime(workers, blocking_threads) {}
    // A subclass whose own members the tasks use joins in its destructor, before those members go.
    ~EngineRig() { runtime.join(); }

    Runtime runtime;
    std::shared_ptr<http::Engine> engine = http::make_engine(runtime);

    template <class T>
    T run(asio::awaitable<T> task) {
        return run_on(runtime.executor(), std::move(task));
    }
    template <class T>
    std::future<T> start(asio::awaitable<T> task) {
        return start_on(runtime.executor(), std::move(task));
    }
};

}  // namespace velmar::testing
