#pragma once
// The launcher's one asynchronous runtime: a worker pool for tasks and a blocking pool for file
// work. No thread waits for the network: transfers wait on the HTTP engine's event loop
// (launcher/http/engine.hpp). Coroutines are asio awaitables.

#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <vector>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/async_result.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/associated_executor.hpp>

namespace velmar {

class Runtime {
public:
    // workers == 0 means one per processor (at least 2).
    explicit Runtime(std::size_t workers = 0, std::size_t blocking_threads = 8);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::any_io_executor executor() { return workers_.get_executor(); }
    asio::any_io_executor blocking_executor() { return blocking_.get_executor(); }

    // Starts a detached task on the worker pool; an escaping exception is logged, never rethrown.
    void spawn(asio::awaitable<void> task);

    // Runs once join() has waited for every task, while nothing runs on the pools any more and before
    // they go: a service living on them (the HTTP engine) lets go of its objects there.
    void after_join(std::function<void()> hook);

    // Waits until every task has finished, then stops the pools and ends the services.
    void join();

private:
    std::mutex hooks_mutex_;
    std::vector<std::function<void()>> after_join_;
    asio::thread_pool workers_;
    asio::thread_pool blocking_;
};

// Runs f on the blocking pool and resumes the calling coroutine on its own executor with f's result
// (an exception thrown by f is rethrown in the caller).
template <class F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(asio::any_io_executor blocking, F f) {
    using R = std::invoke_result_t<F>;
    using Slot = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
    auto slot = co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, Slot)>(
        [blocking](auto handler, F fn) mutable {
            auto work = asio::make_work_guard(asio::get_associated_executor(handler));
            asio::post(blocking, [fn = std::move(fn), handler = std::move(handler), work = std::move(work)]() mutable {
                std::exception_ptr err;
                Slot out{};
                try {
                    if constexpr (std::is_void_v<R>) {
                        fn();
                        out = true;
                    } else {
                        out.emplace(fn());
                    }
                } catch (...) {
                    err = std::current_exception();
                }
                auto home = work.get_executor();
                asio::post(home, [handler = std::move(handler), err, out = std::move(out)]() mutable {
                    std::move(handler)(err, std::move(out));
                });
            });
        },
        asio::use_awaitable, std::move(f));
    if constexpr (!std::is_void_v<R>) co_return std::move(*slot);
}

}  // namespace velmar
