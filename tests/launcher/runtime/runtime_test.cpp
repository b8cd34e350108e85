/*
 * Exercises the coroutine runtime and its asynchronous mutex with real worker threads. Tasks are
 * spawned on a Runtime and report through atomics that live in the test body, and join() is the
 * point after which the results are final. The mutex tests add contention: first many workers
 * compete for the lock, then one worker makes the order of arrival predictable.
 */
#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "launcher/runtime/async_mutex.hpp"
#include "launcher/runtime/runtime.hpp"
#include "tests/support/foundation_fixtures.hpp"
#include "tests/support/http_fixtures.hpp"

namespace velmar {
namespace {

// The timer lives in the coroutine's frame and uses the caller's executor, so waiting suspends the
// task without blocking a worker.
asio::awaitable<void> sleep_ms(int ms) {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
    co_await t.async_wait(asio::use_awaitable);
}

TEST(Runtime, JoinWaitsForEverySpawnedTask) {
    std::atomic<int> done{0};
    {
        Runtime rt(2, 2);
        // What a task needs is passed as parameters, not captured: the coroutine frame keeps its
        // parameters, but the lambda object is gone once this statement ends.
        for (int i = 0; i < 20; ++i)
            rt.spawn([](std::atomic<int>& d, int i) -> asio::awaitable<void> {
                co_await sleep_ms(i % 5);
                ++d;
            }(done, i));
        rt.join();
        EXPECT_EQ(done.load(), 20);
    }
}

TEST(Runtime, EscapingExceptionDoesNotStopOtherTasks) {
    Runtime rt(2, 1);
    std::atomic<bool> after{false};
    rt.spawn([]() -> asio::awaitable<void> {
        // The unreachable co_return makes this lambda a coroutine. Without it the exception would
        // leave the call itself, before spawn() had a task.
        throw std::runtime_error("boom");
        co_return;
    }());
    rt.spawn([](std::atomic<bool>& a) -> asio::awaitable<void> {
        co_await sleep_ms(5);
        a = true;
    }(after));
    rt.join();
    EXPECT_TRUE(after.load());
}

TEST(Runtime, RunBlockingReturnsValueAndRethrows) {
    Runtime rt(2, 2);
    std::atomic<int> value{0};
    std::atomic<bool> caught{false}, on_other_thread{false};
    rt.spawn([](Runtime& rt, std::atomic<int>& value, std::atomic<bool>& caught,
                std::atomic<bool>& other) -> asio::awaitable<void> {
        // Taken before the first await, while still on the worker, so the blocking call can
        // compare its own thread with it.
        auto me = std::this_thread::get_id();
        int v = co_await run_blocking(rt.blocking_executor(), [me, &other] {
            other = std::this_thread::get_id() != me;
            return 41 + 1;
        });
        value = v;
        co_await run_blocking(rt.blocking_executor(), [] {});
        try {
            co_await run_blocking(rt.blocking_executor(), []() -> int { throw std::runtime_error("io"); });
        } catch (const std::runtime_error& e) {
            caught = std::string(e.what()) == "io";
        }
    }(rt, value, caught, on_other_thread));
    rt.join();
    EXPECT_EQ(value.load(), 42);
    EXPECT_TRUE(caught.load());
    EXPECT_TRUE(on_other_thread.load());
}

TEST(AsyncMutex, OneHolderAtATimeAcrossWaits) {
    Runtime rt(4, 1);
    AsyncMutex m;
    std::atomic<int> inside{0}, max_inside{0}, total{0};
    for (int i = 0; i < 16; ++i)
        rt.spawn([](AsyncMutex& m, std::atomic<int>& inside, std::atomic<int>& max_inside,
                    std::atomic<int>& total) -> asio::awaitable<void> {
            for (int k = 0; k < 5; ++k) {
                auto guard = co_await m.lock();
                int now = ++inside;
                int seen = max_inside.load();
                // Raises max_inside to now. A failed exchange reloads seen, so the loop ends once
                // the stored maximum is at least now.
                while (now > seen && !max_inside.compare_exchange_weak(seen, now)) {
                }
                co_await sleep_ms(1);  // held across a wait
                --inside;
                ++total;
            }
        }(m, inside, max_inside, total));
    rt.join();
    EXPECT_EQ(max_inside.load(), 1);
    // 16 tasks make 5 rounds each, so 80 rounds must complete.
    EXPECT_EQ(total.load(), 80);
    EXPECT_FALSE(m.is_locked());
}

TEST(AsyncMutex, WaitersAreServedInArrivalOrderAndTryLockNeverWaits) {
    Runtime rt(1, 1);
    AsyncMutex m;
    // Taken before any task starts, so all five have to queue behind it.
    auto held = m.try_lock();
    ASSERT_TRUE(held.owns());
    EXPECT_TRUE(m.is_locked());
    EXPECT_FALSE(m.try_lock().owns());
    std::vector<int> order;
    std::mutex order_mutex;
    std::atomic<int> arrived{0};
    for (int i = 0; i < 5; ++i) {
        rt.spawn([](AsyncMutex& m, std::vector<int>& order, std::mutex& om, std::atomic<int>& arrived, int i) -> asio::awaitable<void> {
            co_await sleep_ms(2 * i);  // arrive in order: the timers of one worker fire in the order they end
            // Counted before lock() is called, so a count of 5 alone does not prove that the last
            // task is queued.
            ++arrived;
            auto g = co_await m.lock();
            std::lock_guard l(om);
            order.push_back(i);
        }(m, order, order_mutex, arrived, i));
    }
    ASSERT_TRUE(testing::eventually([&] { return arrived == 5; }));
    // The one worker runs this once the last arrival has queued up for the lock.
    testing::run_on(rt.executor(), []() -> asio::awaitable<void> { co_return; }());
    EXPECT_TRUE(order.empty());
    AsyncLockGuard moved = std::move(held);
    EXPECT_FALSE(held.owns());
    // Ownership moved here from held, so this release lets the first waiter in. Without it join()
    // would wait forever for the five tasks.
    moved.release();
    rt.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_FALSE(m.is_locked());
    EXPECT_TRUE(m.try_lock().owns());
}

}  // namespace
}  // namespace velmar
