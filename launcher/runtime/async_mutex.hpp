#pragma once
// An asynchronous lock with one holder at a time, for coroutines on the runtime.
// Held across network and disk waits (install, verification, token refresh), so waiting never blocks a thread.

#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "launcher/runtime/async_semaphore.hpp"

namespace velmar {

class AsyncMutex;

// Releases the lock when destroyed (or on release()).
class [[nodiscard]] AsyncLockGuard {
public:
    AsyncLockGuard() = default;
    explicit AsyncLockGuard(AsyncMutex* m) : m_(m) {}
    AsyncLockGuard(AsyncLockGuard&& o) noexcept : m_(o.m_) { o.m_ = nullptr; }
    AsyncLockGuard& operator=(AsyncLockGuard&& o) noexcept;
    AsyncLockGuard(const AsyncLockGuard&) = delete;
    AsyncLockGuard& operator=(const AsyncLockGuard&) = delete;
    ~AsyncLockGuard() { release(); }
    void release();
    bool owns() const { return m_ != nullptr; }

private:
    AsyncMutex* m_ = nullptr;
};

class AsyncMutex {
public:
    // Waits (without blocking the thread) until the lock is free, then holds it.
    asio::awaitable<AsyncLockGuard> lock();
    // Takes the lock only when it is free right now.
    AsyncLockGuard try_lock();
    bool is_locked() const;

private:
    friend class AsyncLockGuard;
    void unlock();

    AsyncSemaphore permit_{1};
};

}  // namespace velmar
