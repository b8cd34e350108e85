// The HTTP engine: transfers wait on the event loop side by side, so a silent peer never holds up
// another call; callers can abandon a transfer; a shut-down engine ends what it holds.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "launcher/http/engine.hpp"
#include "launcher/http/url.hpp"
#include "tests/support/foundation_fixtures.hpp"
#include "tests/support/http_fixtures.hpp"
#include "tests/support/loopback_http.hpp"

namespace velmar::http {
namespace {

using namespace std::chrono_literals;
using testing::EngineRig;
using testing::LoopbackHttp;

Request get(std::string url) {
    Request r;
    r.url = std::move(url);
    return r;
}

bool ready(std::future<Response>& f) { return f.wait_for(0s) == std::future_status::ready; }

// An io_context's executor that counts the jobs it is handed, so a test sees a job arrive without
// running it.
struct CountingExecutor {
    asio::io_context::executor_type inner;
    std::atomic<int>* handed;

    asio::execution_context& query(asio::execution::context_t) const noexcept { return inner.context(); }
    static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
        return asio::execution::blocking.never;
    }
    CountingExecutor require(asio::execution::blocking_t::never_t) const noexcept { return *this; }
    template <class F>
    void execute(F&& f) const {
        handed->fetch_add(1);
        asio::execution::execute(asio::require(inner, asio::execution::blocking.never), std::forward<F>(f));
    }
    friend bool operator==(const CountingExecutor& a, const CountingExecutor& b) noexcept {
        return a.inner == b.inner && a.handed == b.handed;
    }
};

// Waits until the engine holds exactly n transfers.
bool wait_active(const Engine& engine, std::size_t n) {
    return testing::eventually([&] { return engine.active() == n; });
}

TEST(Engine, StalledTransfersNeverHoldUpAnother) {
    constexpr std::size_t kStalled = 24;
    LoopbackHttp site({.threads = kStalled + 8});
    site.stall("GET", "/stall/.*");
    site.reply_json("GET", "/fast", 200, R"({"fast":true})");
    EngineRig rig;
    auto cancel = std::make_shared<Cancellation>();
    std::vector<std::future<Response>> stalled;
    for (std::size_t i = 0; i < kStalled; ++i) {
        Request r = get(site.url("/stall/" + std::to_string(i)));
        r.cancel = cancel;
        stalled.push_back(rig.start(rig.engine->perform(std::move(r))));
    }
    ASSERT_TRUE(site.wait_stalled(kStalled));

    auto fast = rig.run(rig.engine->perform(get(site.url("/fast"))));
    ASSERT_TRUE(fast.ok()) << fast.detail;
    EXPECT_EQ(fast.status, 200);
    EXPECT_EQ(fast.body, R"({"fast":true})");
    // Answered while every stalled transfer is still waiting.
    for (auto& s : stalled) EXPECT_FALSE(ready(s));
    EXPECT_EQ(rig.engine->active(), kStalled);

    cancel->cancel();
    for (auto& s : stalled) {
        auto r = s.get();
        EXPECT_EQ(r.failure, Response::Failure::Cancelled);
        EXPECT_EQ(r.status, 0);
    }
    EXPECT_TRUE(wait_active(*rig.engine, 0));
    // A cancelled group fails later transfers at once, without a request.
    const auto asked = site.requests().size();
    Request late = get(site.url("/fast"));
    late.cancel = cancel;
    EXPECT_EQ(rig.run(rig.engine->perform(std::move(late))).failure, Response::Failure::Cancelled);
    EXPECT_EQ(site.requests().size(), asked);
}

TEST(Engine, ManyTransfersAtOnceEachGetTheirOwnReply) {
    LoopbackHttp site({.threads = 32});
    site.on("GET", R"(/echo/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(std::string(1000 + std::stoi(req.matches[1].str()), 'e') + req.matches[1].str(), "text/plain");
    });
    EngineRig rig;
    std::vector<std::future<Response>> calls;
    for (int i = 0; i < 200; ++i) calls.push_back(rig.start(rig.engine->perform(get(site.url("/echo/" + std::to_string(i))))));
    for (int i = 0; i < 200; ++i) {
        auto r = calls[i].get();
        ASSERT_TRUE(r.ok()) << i << ": " << r.detail;
        EXPECT_EQ(r.body, std::string(1000 + i, 'e') + std::to_string(i));
    }
    EXPECT_TRUE(wait_active(*rig.engine, 0));
}

// The caller's coroutine gives up (here a timer wins the race): the transfer ends with it.
TEST(Engine, AnAbandonedCallEndsItsTransfer) {
    using namespace asio::experimental::awaitable_operators;
    LoopbackHttp site({.threads = 4});
    site.stall("GET", "/stall");
    EngineRig rig;
    auto engine = rig.engine;
    const std::string url = site.url("/stall");
    auto race = [](std::shared_ptr<Engine> engine, std::string url) -> asio::awaitable<bool> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 200ms);
        auto transfer = engine->perform(get(url));
        auto wait = timer.async_wait(asio::use_awaitable);
        auto winner = co_await (std::move(transfer) || std::move(wait));
        co_return winner.index() == 1;
    };
    EXPECT_TRUE(rig.run(race(engine, url)));
    EXPECT_TRUE(wait_active(*engine, 0));
    EXPECT_EQ(site.requests_to("/stall").size(), 1u);
}

TEST(Engine, ShutdownEndsTransfersInFlightAndRefusesNewOnes) {
    LoopbackHttp site({.threads = 4});
    site.stall("GET", "/stall");
    EngineRig rig;
    auto held = rig.start(rig.engine->perform(get(site.url("/stall"))));
    ASSERT_TRUE(site.wait_stalled(1));
    rig.engine->shutdown();
    auto r = held.get();
    EXPECT_EQ(r.failure, Response::Failure::Cancelled);
    EXPECT_EQ(r.detail, "the HTTP engine has shut down");
    auto later = rig.run(rig.engine->perform(get(site.url("/stall"))));
    EXPECT_EQ(later.failure, Response::Failure::Cancelled);
    EXPECT_EQ(site.requests_to("/stall").size(), 1u);
}

TEST(Engine, HeadOnlyAndErrorStatusesEndAtTheHead) {
    LoopbackHttp site({.threads = 4});
    // An endless body: only the head may be waited for.
    site.on("GET", "/endless", [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        res.set_content_provider("application/octet-stream", [](std::size_t, httplib::DataSink& sink) {
            static const std::string chunk(64 * 1024, 'x');
            return sink.write(chunk.data(), chunk.size());
        });
    });
    EngineRig rig;
    for (bool head_only : {true, false}) {
        Request r = get(site.url("/endless"));
        r.head_only = head_only;
        r.skip_error_body = !head_only;
        auto got = rig.run(rig.engine->perform(std::move(r)));
        ASSERT_TRUE(got.ok()) << got.detail;
        EXPECT_EQ(got.status, 404);
        EXPECT_TRUE(got.body.empty());
        EXPECT_GE(got.head_at, got.started);
    }
}

// A body of announced length gets its memory on the caller's executor while the transfer waits, and
// arrives whole; a body of no announced length is read as it comes. A transfer waiting for its memory
// still ends when it is cancelled.
TEST(Engine, ABodyLaidOutOnTheCallersExecutorArrivesWhole) {
    // Before the site, which may still be answering when the test ends.
    std::string big(5 * 1024 * 1024 + 7, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
    LoopbackHttp site({.threads = 4});
    site.on("GET", "/sized", [&big](const httplib::Request&, httplib::Response& res) { res.set_content(big, "application/octet-stream"); });
    site.on("GET", "/unsized", [&big](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream", [&big](std::size_t offset, httplib::DataSink& sink) {
            const std::size_t n = std::min<std::size_t>(256 * 1024, big.size() - offset);
            sink.write(big.data() + offset, n);
            if (offset + n == big.size()) sink.done();
            return true;
        });
    });
    EngineRig rig;
    for (const char* path : {"/sized", "/unsized"}) {
        asio::io_context pool;
        auto work = asio::make_work_guard(pool);
        std::size_t ran = 0;
        std::thread runner([&] { ran = pool.run(); });
        Request r = get(site.url(path));
        r.lay_out_on = pool.get_executor();
        auto got = rig.run(rig.engine->perform(std::move(r)));
        work.reset();
        runner.join();
        ASSERT_TRUE(got.ok()) << path << ": " << got.detail;
        EXPECT_TRUE(got.body == big) << path << ": " << got.body.size() << " bytes";
        EXPECT_EQ(ran, std::string_view(path) == "/sized" ? 1u : 0u) << path;
    }

    asio::io_context never_run;
    std::atomic<int> handed{0};
    auto cancel = std::make_shared<Cancellation>();
    Request r = get(site.url("/sized"));
    r.lay_out_on = CountingExecutor{never_run.get_executor(), &handed};
    r.cancel = cancel;
    auto held = rig.start(rig.engine->perform(std::move(r)));
    // The reply's head is in and its memory asked for, which never comes.
    ASSERT_TRUE(testing::eventually([&] { return handed.load() == 1; }));
    cancel->cancel();
    EXPECT_EQ(held.get().failure, Response::Failure::Cancelled);
    EXPECT_TRUE(wait_active(*rig.engine, 0));
}

// A reply whose first header line is folded, to a transfer whose handle could have served an earlier
// one (a transfer before it on the kept connection, the hop before it on a redirect): the process lives
// on, the reply is a transport failure, and the next transfer is served on the same engine. Connections
// are still shared between transfers.
TEST(Engine, AFoldedFirstHeaderLineAfterAnEarlierExchangeIsATransportFailure) {
    const std::string plain = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-First: 1\r\nX-Second: 2\r\n\r\nok";
    const std::string folded = "HTTP/1.1 200 OK\r\n folded: x\r\nContent-Length: 2\r\n\r\nok";
    const std::string hop = "HTTP/1.1 302 Found\r\nLocation: /folded\r\nX-First: 1\r\nContent-Length: 0\r\n\r\n";
    struct Case {
        const char* name;
        std::vector<std::string> paths;  // in turn; the last one ends on the folded reply
        bool one_connection;             // every request came on one connection
    } cases[] = {
        {"a second transfer on the kept connection", {"/plain", "/folded"}, true},
        {"after a transfer and its failure", {"/plain", "/folded", "/plain", "/folded"}, false},
        {"the hop after a redirect", {"/hop"}, false},
        {"a redirect after a transfer", {"/plain", "/hop"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::RawHttp site([&](const testing::RawRequest& r) {
            if (r.target == "/plain") return plain;
            return r.target == "/hop" ? hop : folded;
        });
        EngineRig rig;
        for (std::size_t i = 0; i < c.paths.size(); ++i) {
            auto got = rig.run(rig.engine->perform(get(site.url(c.paths[i]))));
            if (c.paths[i] == "/plain") {
                ASSERT_TRUE(got.ok()) << c.paths[i] << ": " << got.detail;
                EXPECT_EQ(got.status, 200);
                EXPECT_EQ(got.body, "ok");
            } else {
                EXPECT_EQ(got.failure, Response::Failure::Transport) << c.paths[i] << ": " << got.detail;
                // The server's fault, said as such: libcurl's own code for it reads as a fault of the caller's.
                EXPECT_EQ(got.detail, "malformed reply from the server: its response head could not be read");
                EXPECT_EQ(got.status, 0);
            }
        }
        if (c.one_connection) { EXPECT_EQ(site.connections(), 1u); }
        const auto asked = site.requests().size();
        auto after = rig.run(rig.engine->perform(get(site.url("/plain"))));
        ASSERT_TRUE(after.ok()) << after.detail;
        EXPECT_EQ(after.body, "ok");
        EXPECT_EQ(site.requests().size(), asked + 1);
        EXPECT_TRUE(wait_active(*rig.engine, 0));
    }
}

// The status is the one of the status line that opens the final head (after any 1xx heads): a header
// line that starts with "HTTP/" is a header like any other. A head that the connection's end cuts short
// is a transport failure, never a reply.
TEST(Engine, TheStatusIsTheFinalHeadsOwn) {
    const std::string elsewhere = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 9\r\n\r\nelsewhere";
    struct Case {
        const char* name;
        std::string reply;
        bool close_after;  // the connection ends once the reply has gone
        long status;       // 0: a transport failure
        std::string reason, body;
    } cases[] = {
        {"a header line like a success status line",
         "HTTP/1.1 401 Unauthorized\r\nHTTP/1.1 200: OK\r\nContent-Length: 6\r\n\r\ndenied", false, 401, "Unauthorized", "denied"},
        {"a header line like a redirect's status line",
         "HTTP/1.1 200 OK\r\nHTTP/1.1 302: x\r\nLocation: /elsewhere\r\nContent-Length: 2\r\n\r\nok", false, 200, "OK", "ok"},
        {"after 100 Continue", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone", false, 404,
         "Not Found", "gone"},
        {"after two 1xx heads, one naming a location",
         "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\nLocation: /elsewhere\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n"
         "HTTP/1.1 201 Created\r\nContent-Length: 3\r\n\r\nnew",
         false, 201, "Created", "new"},
        {"a body read to the connection's end", "HTTP/1.0 200 OK\r\n\r\nto the end", true, 200, "OK", "to the end"},
        {"a head cut inside its closing line end", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r", true, 0, "", ""},
        {"a head cut after a header line", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n", true, 0, "", ""},
        {"a head cut inside a header line", "HTTP/1.1 204 No Content\r\nX-Half: ab", true, 0, "", ""},
        {"only a 1xx head", "HTTP/1.1 100 Continue\r\n\r\n", true, 0, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::RawHttp site([&](const testing::RawRequest& r) { return r.target == "/elsewhere" ? elsewhere : c.reply; },
                              c.close_after);
        EngineRig rig;
        auto got = rig.run(rig.engine->perform(get(site.url("/asked"))));
        if (c.status == 0) {
            EXPECT_EQ(got.failure, Response::Failure::Transport) << got.detail;
            EXPECT_EQ(got.status, 0);
        } else {
            ASSERT_TRUE(got.ok()) << got.detail;
            EXPECT_EQ(got.status, c.status);
            EXPECT_EQ(got.reason, c.reason);
            EXPECT_EQ(got.body, c.body);
        }
        for (const auto& r : site.requests()) EXPECT_EQ(r.target, "/asked");
    }
}

// The reason phrase is the server's text, up to libcurl's header limit: the response keeps a short
// excerpt of it, cut on a character boundary, as every error text made from it then does.
TEST(Engine, TheReasonPhraseIsKeptShort) {
    const std::string e_acute = "\xc3\xa9";
    std::string accents = "x";
    for (int i = 0; i < 200; ++i) accents += e_acute;
    std::string kept_accents = "x";  // byte 256 is the second of a character's two
    for (int i = 0; i < 127; ++i) kept_accents += e_acute;
    struct Case {
        const char* name;
        std::string reason;
        std::string kept;
    } cases[] = {
        {"a short one", "Out To Lunch", "Out To Lunch"},
        {"at the limit", std::string(kReasonPhraseLimit, 'r'), std::string(kReasonPhraseLimit, 'r')},
        {"90,000 characters", std::string(90'000, 'R'), std::string(kReasonPhraseLimit, 'R') + "… [cut: 90000 bytes in all]"},
        {"two-byte characters", accents, kept_accents + "… [cut: 401 bytes in all]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::RawHttp site([&](const testing::RawRequest&) {
            return "HTTP/1.1 599 " + c.reason + "\r\nContent-Length: 2\r\n\r\nno";
        });
        EngineRig rig;
        auto got = rig.run(rig.engine->perform(get(site.url("/asked"))));
        ASSERT_TRUE(got.ok()) << got.detail;
        EXPECT_EQ(got.status, 599);
        EXPECT_EQ(got.reason, c.kept);
        EXPECT_EQ(got.body, "no");
    }
}

// A time limit that runs out after a redirect names the time the whole request took, not the last
// hop's share of it.
TEST(Engine, ATimeLimitRunOutAfterARedirectNamesTheWholeTime) {
    std::mutex m;
    std::condition_variable cv;
    bool ending = false;
    testing::RawHttp site([&](const testing::RawRequest& r) -> std::string {
        std::unique_lock lock(m);
        if (r.target == "/first") {
            // Most of the limit goes on the first hop.
            cv.wait_for(lock, 700ms, [&] { return ending; });
            return "HTTP/1.1 302 Found\r\nLocation: /second\r\nContent-Length: 0\r\n\r\n";
        }
        cv.wait_for(lock, 30s, [&] { return ending; });
        return {};
    });
    // Before the site goes: its answers stop waiting.
    struct Release {
        std::mutex& m;
        std::condition_variable& cv;
        bool& ending;
        ~Release() {
            std::lock_guard lock(m);
            ending = true;
            cv.notify_all();
        }
    } release{m, cv, ending};
    EngineRig rig;
    Request r = get(site.url("/first"));
    r.total_timeout = 1400ms;
    auto got = rig.run(rig.engine->perform(std::move(r)));
    EXPECT_EQ(got.failure, Response::Failure::Transport);
    std::smatch said;
    ASSERT_TRUE(std::regex_match(got.detail, said, std::regex(R"(Operation timed out after (\d+) milliseconds, 1 redirect followed)")))
        << got.detail;
    EXPECT_GE(std::stol(said[1].str()), 1400) << got.detail;
    EXPECT_EQ(site.requests().size(), 2u);
}

TEST(Url, WhatAUrlCannotCarryIsPercentEncoded) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"http://h.test/a b", "http://h.test/a%20b"},
        {"http://h.test/p?q=a b&c=\"d\"", "http://h.test/p?q=a%20b&c=%22d%22"},
        {"http://h.test/caf\xC3\xA9", "http://h.test/caf%C3%A9"},
        {"http://h.test/{x}`y`?{x}`y`", "http://h.test/%7Bx%7D%60y%60?{x}`y`"},
        {"http://h.test/p?it's", "http://h.test/p?it%27s"},
        {"http://h.test/a%20b?c=%zz", "http://h.test/a%20b?c=%zz"},
        {"http://h.test/p#frag ment", "http://h.test/p#frag%20ment"},
        {"http://h.test", "http://h.test"},
        {"/relative path?x y", "/relative%20path?x%20y"},
        {"//other.test/a b", "//other.test/a%20b"},
        {"not a url", "not%20a%20url"},
    };
    for (const auto& c : cases) EXPECT_EQ(encode_url(c.in), c.out) << c.in;
    EXPECT_EQ(resolve_url("https://h.test/dir/page", "../other page"), "https://h.test/other%20page");
    EXPECT_EQ(resolve_url("https://h.test/dir/page", "https://x.test/y"), "https://x.test/y");
}

}  // namespace
}  // namespace velmar::http
