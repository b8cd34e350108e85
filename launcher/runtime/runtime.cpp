/*
 * Sets up the two thread pools, starts detached tasks on the workers and brings everything to an
 * end in a fixed order: workers, blocking pool, then the registered hooks. The destructor runs the
 * same join, so an explicit join() beforehand is allowed.
 */
#include "launcher/runtime/runtime.hpp"

#include <algorithm>
#include <thread>

#include "launcher/logging/log.hpp"

namespace velmar {
namespace {

std::size_t worker_count(std::size_t requested) {
    if (requested) return requested;
    // hardware_concurrency() may return 0 when the number is unknown, which also ends up as 2.
    return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}

}  // namespace

Runtime::Runtime(std::size_t workers, std::size_t blocking_threads)
    : workers_(worker_count(workers)), blocking_(std::max<std::size_t>(1, blocking_threads)) {}

Runtime::~Runtime() { join(); }

void Runtime::spawn(asio::awaitable<void> task) {
    asio::co_spawn(workers_, std::move(task), [](std::exception_ptr e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            log::error("velmar_launcher_lib::runtime", "task ended with an exception", {{"error", ex.what()}});
        } catch (...) {
            log::error("velmar_launcher_lib::runtime", "task ended with an exception", {{"error", "unknown"}});
        }
    });
}

void Runtime::after_join(std::function<void()> hook) {
    std::lock_guard lock(hooks_mutex_);
    after_join_.push_back(std::move(hook));
}

void Runtime::join() {
    // Workers first: their tasks may still hand work to the blocking pool.
    workers_.join();
    blocking_.join();
    std::vector<std::function<void()>> hooks;
    {
        std::lock_guard lock(hooks_mutex_);
        // Swapping the list out runs each hook once, even when join() is called again, and lets a
        // hook run without the mutex held.
        hooks.swap(after_join_);
    }
    for (auto& hook : hooks) hook();
}

}  // namespace velmar
