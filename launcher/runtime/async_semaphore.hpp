#pragma once
// An asynchronous counting semaphore for coroutines on the runtime: waiting never blocks a thread,
// and a released permit passes straight to the longest waiter.

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include <asio/awaitable.hpp>

namespace velmar {

class AsyncSemaphore {
public:
    explicit AsyncSemaphore(std::size_t permits) : permits_(permits) {}
    AsyncSemaphore(const AsyncSemaphore&) = delete;
    AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

    asio::awaitable<void> acquire();
    // Takes a permit only when one is free right now.
    bool try_acquire();
    void release();
    std::size_t available() const;

private:
    mutable std::mutex m_;
    std::size_t permits_;
    std::deque<std::function<void()>> waiters_;
};

}  // namespace velmar
