/*
 * Checks that the awaitable HTTP calls do their blocking work on a pool and come back to the
 * thread running the coroutine. A coroutine on the io_context makes a successful GET and a failing
 * POST against a loopback server, and the results are compared once the loop has ended.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include "launcher/http/async.hpp"
#include "tests/support/foundation_fixtures.hpp"
#include "tests/support/loopback_http.hpp"

namespace velmar::http {
namespace {

TEST(AsyncCalls, RunOnTheBlockingPoolAndResumeTheCaller) {
    testing::LoopbackHttp server;
    server.on("GET", "/me", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(nlohmann::json{{"authorization", req.get_header_value("Authorization")}}.dump(), "application/json");
    });
    server.on("POST", "/fail", [](const httplib::Request&, httplib::Response& res) {
        res.status = 409;
        res.set_content("conflict", "text/plain");
    });
    testing::ScopedEnv env("VELMAR_WEBSITE_BASE", server.base());
    // The pool's worker is a different thread from the test's, so resumed_on equals caller if the
    // coroutine really returns to its own executor after the wait.
    asio::thread_pool blocking(1);
    asio::io_context loop;
    std::optional<std::string> got, failed;
    auto caller = std::this_thread::get_id();
    std::thread::id resumed_on;
    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> {
            auto me = co_await co_get_json(blocking.get_executor(), "/me", std::string("tok"));
            resumed_on = std::this_thread::get_id();
            if (me.ok()) got = me.value()["authorization"].get<std::string>();
            auto bad = co_await co_post_json<nlohmann::json>(blocking.get_executor(), "/fail", nlohmann::json::object());
            if (!bad.ok()) failed = bad.error().display();
        },
        asio::detached);
    loop.run();
    EXPECT_EQ(got, "Bearer tok");
    EXPECT_EQ(failed, "server returned 409: conflict");
    EXPECT_EQ(resumed_on, caller);
}

}  // namespace
}  // namespace velmar::http
