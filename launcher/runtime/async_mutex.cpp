#include "launcher/runtime/async_mutex.hpp"

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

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
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler) {
            using Handler = decltype(handler);
            std::unique_lock<std::mutex> g(m_);
            if (!locked_) {
                locked_ = true;
                g.unlock();
                auto ex = asio::get_associated_executor(handler);
                asio::post(ex, std::move(handler));
                return;
            }
            // std::function needs a copyable callable; the handler itself is move-only. The work
            // guard keeps the waiter's pool alive while it waits.
            auto h = std::make_shared<Handler>(std::move(handler));
            auto work = std::make_shared<decltype(asio::make_work_guard(asio::get_associated_executor(*h)))>(
                asio::make_work_guard(asio::get_associated_executor(*h)));
            waiters_.push_back([h, work] {
                auto ex = asio::get_associated_executor(*h);
                asio::post(ex, std::move(*h));
                work->reset();
            });
        },
        asio::use_awaitable);
    co_return AsyncLockGuard(this);
}

AsyncLockGuard AsyncMutex::try_lock() {
    std::lock_guard<std::mutex> g(m_);
    if (locked_) return AsyncLockGuard();
    locked_ = true;
    return AsyncLockGuard(this);
}

bool AsyncMutex::is_locked() const {
    std::lock_guard<std::mutex> g(m_);
    return locked_;
}

void AsyncMutex::unlock() {
    std::function<void()> next;
    {
        std::lock_guard<std::mutex> g(m_);
        if (waiters_.empty()) {
            locked_ = false;
            return;
        }
        // Hand the lock straight to the first waiter: it stays locked.
        next = std::move(waiters_.front());
        waiters_.pop_front();
    }
    next();
}

}  // namespace velmar
