/*
 * Counts permits under one mutex and parks coroutines that find none, each as a callback in a
 * first-in first-out queue. A release either raises the count or runs the front callback, which
 * posts the waiter back to its own executor; it does one or the other. So the count stays 0 while
 * anyone waits: with one permit, A takes it (1 to 0), B queues, A's release resumes B with the
 * count still 0, and B's release brings it back to 1.
 */
#include "launcher/runtime/async_semaphore.hpp"

#include <memory>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace velmar {

asio::awaitable<void> AsyncSemaphore::acquire() {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler) {
            using Handler = decltype(handler);
            std::unique_lock<std::mutex> g(m_);
            if (permits_ > 0) {
                --permits_;
                // Posting needs no shared state, so the mutex is let go first; the handler is
                // posted rather than called, so the coroutine resumes from its executor even when
                // a permit was free.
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
                // The executor is read before the handler is moved away, and the work guard is
                // reset only after the post, when the queued handler itself keeps the pool busy.
                auto ex = asio::get_associated_executor(*h);
                asio::post(ex, std::move(*h));
                work->reset();
            });
        },
        asio::use_awaitable);
}

void AsyncSemaphore::release() {
    std::function<void()> next;
    {
        std::lock_guard<std::mutex> g(m_);
        if (waiters_.empty()) {
            ++permits_;
            return;
        }
        next = std::move(waiters_.front());  // the permit passes straight to the first waiter
        waiters_.pop_front();
    }
    next();
}

std::size_t AsyncSemaphore::available() const {
    std::lock_guard<std::mutex> g(m_);
    return permits_;
}

// Cannot overtake a waiter, since the count is above 0 only when the queue is empty.
bool AsyncSemaphore::try_acquire() {
    std::lock_guard<std::mutex> g(m_);
    if (permits_ == 0) return false;
    --permits_;
    return true;
}

}  // namespace velmar
