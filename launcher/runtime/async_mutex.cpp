#include "launcher/runtime/async_mutex.hpp"

namespace velmar {

AsyncLockGuard& AsyncLockGuard::operator=(AsyncLockGuard&& o) noexcept {
    if (this != &o) {
        release();
        m_ = o.m_;
        o.m_ = nullptr;
    }
    return *this;
}

void AsyncLockGuard::release() {
    if (AsyncMutex* m = m_) {
        m_ = nullptr;
        m->unlock();
    }
}

asio::awaitable<AsyncLockGuard> AsyncMutex::lock() {
    co_await permit_.acquire();
    co_return AsyncLockGuard(this);
}

AsyncLockGuard AsyncMutex::try_lock() {
    if (!permit_.try_acquire()) return AsyncLockGuard();
    return AsyncLockGuard(this);
}

bool AsyncMutex::is_locked() const { return permit_.available() == 0; }

// The semaphore hands the permit straight to the first waiter, so the lock never looks free in between.
void AsyncMutex::unlock() { permit_.release(); }

}  // namespace velmar
