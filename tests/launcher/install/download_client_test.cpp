// The object client's time limits: a transfer that keeps receiving is never cut, one that stops or only
// trickles is, and cut and tried again like any failed attempt; one held back by the bandwidth cap is not.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/hash.hpp"
#include "launcher/game/bandwidth.hpp"
#include "launcher/game/download.hpp"
#include "launcher/game/download_client.hpp"
#include "launcher/game/install.hpp"
#include "tests/support/http_fixtures.hpp"
#include "tests/support/install_fixtures.hpp"

namespace velmar::game {
namespace {

using namespace std::chrono_literals;
using velmar::testing::EngineRig;
using velmar::testing::LoopbackHttp;

// Answers /slow with `pieces` pieces of 1 KiB, one every `gap`, and /stall with half of that and then
// nothing until the client goes away.
class Trickle {
public:
    Trickle(int pieces, std::chrono::milliseconds gap) {
        server_.on("GET", ".*", [this, pieces, gap](const httplib::Request& req, httplib::Response& res) {
            const bool stall = req.path == "/stall";
            res.set_content_provider(static_cast<std::size_t>(pieces) * 1024, "application/octet-stream",
                                     [this, pieces, gap, stall](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                         const int sent = static_cast<int>(offset / 1024);
                                         if (stall && sent >= pieces / 2) {
                                             while (!stop_.load() && sink.is_writable()) std::this_thread::sleep_for(10ms);
                                             return false;
                                         }
                                         if (sent > 0) std::this_thread::sleep_for(gap);
                                         const std::string piece(1024, static_cast<char>('a' + sent % 26));
                                         return sink.write(piece.data(), piece.size());
                                     });
        });
    }
    ~Trickle() { stop_ = true; }
    std::string url(const char* path) const { return server_.base() + path; }

private:
    std::atomic<bool> stop_{false};
    LoopbackHttp server_;
};

TEST(ObjectClient, ASlowTransferThatKeepsReceivingIsNeverCut) {
    // 40 pieces 50 ms apart: twice as long as the stall limit, which no gap comes near.
    Trickle server(40, 50ms);
    EngineRig rig;
    DownloadClientOptions o;
    o.connect_timeout = 10s;
    o.watch.window = 1s;
    DownloadClient client(*rig.engine, o);
    const auto started = std::chrono::steady_clock::now();
    auto body = rig.run(client.get(server.url("/slow"), server.url("/slow")));
    ASSERT_TRUE(body.ok()) << body.error().full();
    EXPECT_EQ(body->size(), 40u * 1024);
    EXPECT_GT(std::chrono::steady_clock::now() - started, o.watch.window);
}

TEST(ObjectClient, ATransferThatStopsReceivingIsCutAndSaysSo) {
    Trickle server(40, 10ms);
    EngineRig rig;
    DownloadClientOptions o;
    o.watch.window = 500ms;
    DownloadClient client(*rig.engine, o);
    auto body = rig.run(client.get(server.url("/stall?token=secret"), server.url("/stall")));
    ASSERT_FALSE(body.ok());
    EXPECT_EQ(body.error().message(), "no data received for 0.5 s from " + server.url("/stall"));
}

TEST(ObjectClient, InstallRunsCutStallsAndTricklesOnly) {
    const auto o = object_client_options();
    EXPECT_EQ(o.connect_timeout, 10s);
    EXPECT_EQ(o.watch.window, 60s);
    EXPECT_EQ(o.watch.floor, kObjectRateFloor);
    EXPECT_EQ(o.total_timeout.count(), 0);  // no whole-request limit: a large object on a slow link finishes
    // The lowest cap shared by the most transfers a run has still leaves each far above the floor.
    EXPECT_GE(bandwidth_rate(1) / download_concurrency(1000), 64 * kObjectRateFloor);
}

// A floor over a window, against a source that trickles and against one held back by the cap: only
// the trickle is cut. The capped transfer gets far less than the floor on the wall clock, all of it
// waiting for the cap, which no watch counts.
TEST(ObjectClient, ATrickleIsCutACappedTransferIsNot) {
    LoopbackHttp server({.threads = 16});
    const std::string body(32 * 1024, 'o');
    server.trickle("GET", "/trickle", body, 4, 50ms);  // 80 bytes a second
    server.trickle("GET", "/fast", body, 4096, 0ms);   // as fast as it goes
    struct Case {
        const char* name;
        const char* path;
        std::uint64_t cap;  // bytes a second, 0: none
        std::string error;  // empty: the whole body arrives
    } cases[] = {
        {"a trickle under the floor", "/trickle", 0,
         "less than 65536 bytes a second for 0.4 s from " + server.url("/trickle")},
        {"a source held to a quarter of the floor by the cap", "/fast", 16 * 1024, ""},
    };
    for (const auto& c : cases) {
        EngineRig rig;
        DownloadClientOptions o;
        o.watch.window = 400ms;
        o.watch.floor = 64 * 1024;
        DownloadClient client(*rig.engine, o);
        GetOptions g;
        if (c.cap) g.bucket = std::make_shared<TokenBucket>(c.cap, 1024, TokenBucket::Clock::now());
        auto got = rig.run(client.get(server.url(c.path), server.url(c.path), g));
        if (c.error.empty()) {
            ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().full();
            EXPECT_EQ(*got, body) << c.name;
        } else {
            ASSERT_FALSE(got.ok()) << c.name;
            EXPECT_EQ(got.error().message(), c.error) << c.name;
        }
    }
}

// An object whose first request trickles is cut, logged as a failed attempt and fetched again.
TEST(ObjectClient, ACutTrickleIsTriedAgain) {
    testing::TempDir work;
    const std::string bytes = testing::pseudo_random_bytes(8 * 1024, 5);
    const std::string id = object_id_of(bytes);
    LoopbackHttp server({.threads = 8});
    std::atomic<int> asked{0};
    const std::string hex = id.substr(3);
    server.on("GET", "/store/" + hex.substr(0, 2) + "/" + hex, [&](const httplib::Request&, httplib::Response& res) {
        if (++asked > 1) {
            res.set_content(bytes, "application/octet-stream");
            return;
        }
        res.set_content_provider(bytes.size(), "application/octet-stream", [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            std::this_thread::sleep_for(100ms);
            return offset < 64 && sink.write(bytes.data() + offset, 1);
        });
    });

    testing::LogCapture log;
    EngineRig rig;
    DownloadClientOptions o;
    o.watch.window = 300ms;
    o.watch.floor = 100;
    auto run = std::make_shared<DownloadRun>();
    run->client = std::make_shared<DownloadClient>(*rig.engine, o);
    run->store_base = server.url("/store/");
    run->root = work.path();
    run->context = std::make_shared<DownloadContext>();
    run->blocking = rig.runtime.blocking_executor();
    auto got = rig.run(fetch_object(*run, id, kMaxChunkBytes));
    ASSERT_TRUE(got.ok()) << got.error().full();
    EXPECT_EQ(*got, bytes.size());
    EXPECT_EQ(testing::read_file(object_path(work.path(), id)), bytes);
    EXPECT_EQ(asked.load(), 2);
    auto retries = log.with_message("retry");
    ASSERT_EQ(retries.size(), 1u);
    EXPECT_EQ(retries[0]["fields"]["attempt"], 1);
    EXPECT_EQ(retries[0]["fields"]["error"], "less than 100 bytes a second for 0.3 s from " +
                                                 tokenless_object_url(run->store_base, id));
}

}  // namespace
}  // namespace velmar::game
