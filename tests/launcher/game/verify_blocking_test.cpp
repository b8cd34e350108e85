#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include <optional>
#include <thread>

#include "launcher/game/verify_blocking.hpp"
#include "tests/launcher/game/store_fixture.hpp"

namespace {

using namespace velmar;
using namespace velmar::content_test;

// Awaits hash_file_blocking from a coroutine on one thread while the hashing runs on another.
Result<std::string> hash_on_pool(const std::filesystem::path& path, std::thread::id* ran_on) {
    asio::io_context ctx;
    asio::thread_pool pool(1);
    std::optional<Result<std::string>> out;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
            out = co_await game::hash_file_blocking(pool.get_executor(), path);
            *ran_on = std::this_thread::get_id();
        },
        asio::detached);
    ctx.run();
    pool.join();
    return out ? std::move(*out) : Result<std::string>(Error("never completed"));
}

TEST(HashFileBlocking, SameResultAsHashFile) {
    TempDir dir;
    write_file(dir.path() / "f", pattern(3 << 20, 2));
    std::thread::id resumed;
    auto id = hash_on_pool(dir.path() / "f", &resumed);
    ASSERT_TRUE(id.ok()) << id.error().full();
    EXPECT_EQ(*id, *hash_file(dir.path() / "f"));
    EXPECT_EQ(resumed, std::this_thread::get_id());  // back on the awaiting side's executor

    auto missing = hash_on_pool(dir.path() / "nope", &resumed);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "opening " + (dir.path() / "nope").string());
}

}  // namespace
