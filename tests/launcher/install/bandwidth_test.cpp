// The bandwidth cap as bytes arrive: the bucket's arithmetic on a clock of the test's own, the object
// client waiting for it, and a capped install whose progress never runs ahead of the cap.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "launcher/game/bandwidth.hpp"
#include "launcher/game/download_client.hpp"
#include "launcher/game/download_manifest.hpp"
#include "launcher/game/install.hpp"
#include "launcher/settings/store.hpp"
#include "tests/support/http_fixtures.hpp"
#include "tests/support/install_fixtures.hpp"

namespace velmar::game {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = TokenBucket::Clock;
using velmar::testing::LoopbackHttp;

constexpr std::uint64_t kMiB = 1'048'576;

TEST(TokenBucket, WaitsAsTheCapRequires) {
    struct Take {
        std::chrono::nanoseconds at;  // since the bucket's start
        std::uint64_t bytes;
        std::chrono::nanoseconds wait;
    };
    struct Case {
        const char* name;
        std::uint64_t rate, burst;
        std::vector<Take> takes;
    } cases[] = {
        {"unlimited never waits", 0, 0, {{0ns, 1u << 30, 0ns}, {1ns, 1u << 30, 0ns}}},
        // Empty at the start: nothing is let through ahead of the rate.
        {"the first bytes wait for their time", kMiB, 64 * 1024, {{0ns, kMiB / 2, 500ms}, {0ns, kMiB / 2, 1s}}},
        {"takes queue behind each other", kMiB, 64 * 1024, {{0ns, kMiB, 1s}, {100ms, kMiB, 1900ms}, {2s, 0, 0ns}}},
        // Idle time fills the bucket up to the burst and no further.
        {"a pause is worth the burst", kMiB, kMiB / 4, {{10s, kMiB / 4, 0ns}, {10s, kMiB / 4, 250ms}}},
        // A slow start is not made up later with a run above the cap.
        {"lost time is not made up", kMiB, kMiB / 4, {{0ns, kMiB / 4, 250ms}, {5s, kMiB, 750ms}}},
        // The wait is rounded up: 3 bytes at 2 per second.
        {"no byte early by rounding", 2, 0, {{0ns, 3, 1500ms}, {0ns, 1, 2s}}},
        {"a whole cap in one take", 4'294'967'295ull * kMiB, kMiB, {{0ns, 4'294'967'295ull * kMiB, 1s}}},
    };
    for (const auto& c : cases) {
        const auto start = Clock::time_point() + 1h;
        TokenBucket bucket(c.rate, c.burst, start);
        for (std::size_t i = 0; i < c.takes.size(); ++i) {
            const auto& t = c.takes[i];
            EXPECT_EQ(bucket.take(t.bytes, start + t.at), t.wait) << c.name << ", take " << i;
        }
    }
}

TEST(TokenBucket, BurstIsATenthOfASecondAndAtLeast64KiB) {
    EXPECT_EQ(bandwidth_burst(kMiB), kMiB / 10);
    EXPECT_EQ(bandwidth_burst(100 * kMiB), 10 * kMiB);
    EXPECT_EQ(bandwidth_burst(1000), 64u * 1024);
}

// Eight transfers that each take 16 KiB the moment their last bytes were let through (an endless
// supply), with a pause in the middle: at no instant has more gone through than the cap allows since
// the start, and no 2-second window carries more than the cap plus the burst.
TEST(TokenBucket, ManyTransfersStayUnderTheCapAtEveryInstantAndInEveryWindow) {
    const std::uint64_t rate = 3 * kMiB;
    const std::uint64_t burst = bandwidth_burst(rate);
    const auto start = Clock::time_point() + 1h;
    TokenBucket bucket(rate, burst, start);
    struct Pass {
        Clock::time_point at;
        std::uint64_t bytes;
    };
    std::vector<Pass> passed;
    std::vector<Clock::time_point> ready(8, start);
    const auto pause_from = start + 4s, pause_to = start + 9s;
    while (true) {
        auto next = std::min_element(ready.begin(), ready.end());
        if (*next >= start + 14s) break;
        if (*next >= pause_from && *next < pause_to) {
            *next = pause_to;
            continue;
        }
        const std::uint64_t n = 16 * 1024;
        const auto through = *next + bucket.take(n, *next);
        passed.push_back({through, n});
        *next = through;
    }
    std::sort(passed.begin(), passed.end(), [](const Pass& a, const Pass& b) { return a.at < b.at; });

    std::uint64_t total = 0;
    for (const auto& p : passed) {
        total += p.bytes;
        const double since = std::chrono::duration<double>(p.at - start).count();
        ASSERT_LE(static_cast<double>(total), static_cast<double>(rate) * since + 1) << "at " << since << " s";
    }
    // Ten seconds of running at the cap (the pause aside) went through, less at most what the pause cost.
    EXPECT_GE(total, 9 * rate);

    std::size_t tail = 0;
    std::uint64_t in_window = 0;
    std::uint64_t worst = 0;
    for (const auto& p : passed) {
        in_window += p.bytes;
        while (passed[tail].at <= p.at - 2s) in_window -= passed[tail++].bytes;
        worst = std::max(worst, in_window);
    }
    EXPECT_LE(worst, 2 * rate + burst);
    EXPECT_LE(static_cast<double>(worst), 1.1 * 2 * static_cast<double>(rate));
}

// Sends `size` bytes in pieces of `piece`; `sent` counts what went out.
class Source {
public:
    Source(std::size_t size, std::size_t piece) {
        server_.on("GET", ".*", [this, size, piece](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(size, "application/octet-stream",
                                     [this, piece, size](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                         const std::string bytes(std::min(piece, size - offset), 'v');
                                         if (!sink.write(bytes.data(), bytes.size())) return false;
                                         sent_ += bytes.size();
                                         return true;
                                     });
        });
    }
    std::string url() const { return server_.base() + "/object"; }
    std::size_t sent() const { return sent_.load(); }

private:
    std::atomic<std::size_t> sent_{0};
    LoopbackHttp server_;
};

TEST(CappedTransfer, WaitingForTheCapIsNotAStall) {
    // Each 2 KiB piece waits about two seconds for the cap: twice the stall limit, which is long enough that
    // a loaded machine's delays never make one.
    Source server(4 * 1024, 2 * 1024);
    testing::EngineRig rig;
    DownloadClientOptions o;
    o.watch.window = 1s;
    DownloadClient client(*rig.engine, o);
    GetOptions g;
    g.bucket = std::make_shared<TokenBucket>(1024, 0, Clock::now());
    auto body = rig.run(client.get(server.url(), server.url(), g));
    ASSERT_TRUE(body.ok()) << body.error().full();
    EXPECT_EQ(body->size(), 4u * 1024);
}

TEST(CappedTransfer, ACancelledRunEndsATransferThatWaitsForTheCap) {
    // At 1 KiB/s this body would take half an hour.
    Source server(2 * kMiB, 16 * 1024);
    testing::EngineRig rig;
    DownloadClient client(*rig.engine);
    auto cancel = std::make_shared<http::Cancellation>();
    GetOptions g;
    g.bucket = std::make_shared<TokenBucket>(1024, 0, Clock::now());
    g.cancel = cancel;
    std::thread canceller([&] {
        while (server.sent() == 0) std::this_thread::sleep_for(1ms);
        cancel->cancel();
    });
    auto body = rig.run(client.get(server.url(), server.url(), g));
    canceller.join();
    ASSERT_FALSE(body.ok());
    EXPECT_EQ(body.error().message(), "download cancelled");
    EXPECT_EQ(body.error().kind(), ErrorKind::cancelled);
}

// Several transfers at once share one bucket: together they are held to the cap.
TEST(CappedTransfer, TransfersSharingABucketTakeTheTimeTheCapGivesThem) {
    Source server(256 * 1024, 16 * 1024);
    testing::EngineRig rig;
    DownloadClient client(*rig.engine);
    const std::uint64_t rate = kMiB, burst = 64 * 1024;
    const auto start = Clock::now();
    auto bucket = std::make_shared<TokenBucket>(rate, burst, start);
    std::vector<std::future<Result<std::string>>> transfers;
    for (int i = 0; i < 4; ++i) {
        GetOptions g;
        g.bucket = bucket;
        transfers.push_back(rig.start(client.get(server.url(), server.url(), g)));
    }
    std::size_t received = 0;
    for (auto& t : transfers) {
        auto body = t.get();
        if (body.ok()) received += body->size();
    }
    EXPECT_EQ(received, 4u * 256 * 1024);
    // The bucket starts empty, so a megabyte at a megabyte per second cannot be done in less than a second.
    EXPECT_GE(Clock::now() - start, 1s);
}

// A capped install: every progress event reports a rate at or under the cap, from the first on.
TEST(CappedInstall, ProgressNeverRunsAheadOfTheCap) {
    testing::TempDir work;
    testing::SigningKey key = testing::make_signing_key();
    testing::Nginx nginx(work / "web");
    testing::ScopedEnv root_env("VELMAR_GAME_INSTALL_DIR", (work / "game").string());
    testing::ScopedEnv manifest_env("VELMAR_GAME_MANIFEST_URL", nginx.base() + "/manifest-latest.json");
    testing::ScopedEnv ui_env("VELMAR_UI_CACHE_DIR", (work / "uicache").string());

    testing::GameBuild build;
    build.shared["data/big.bin"] = testing::pseudo_random_bytes(1'200'000, 11);  // chunked
    for (int i = 0; i < 12; ++i) build.shared["ui/f" + std::to_string(i)] = testing::pseudo_random_bytes(20'000, 20 + i);
    build.windows["Vavur.exe"] = testing::pseudo_random_bytes(150'000, 12);
    testing::publish_release(testing::pack_release(build, work.path(), "1.0.0", nginx.base() + "/store/", key), work / "web");

    testing::InstallApp a(key.public_hex);
    auto settings = settings_snapshot(*a.app.state->settings);
    settings.network.bandwidth_mbps = 1;
    a.app.state->settings->replace(settings);
    auto r = a.run(run_install(a.app, Channel::Live));
    ASSERT_TRUE(r.ok()) << r.error().full();

    EXPECT_EQ(testing::read_tree(work / "game" / "app").count("data/big.bin"), 1u);
    std::size_t progress_events = 0;
    std::uint64_t bytes_done = 0;
    for (const auto& s : a.statuses()) {
        if (s["state"]["kind"] != "downloading" || s["progress"]["chunksDone"] == 0) continue;
        ++progress_events;
        bytes_done = std::max(bytes_done, s["progress"]["bytesDone"].get<std::uint64_t>());
        EXPECT_LE(s["progress"]["bytesPerSec"].get<double>(), static_cast<double>(kMiB) * (1 + 1e-9))
            << "after " << s["progress"]["bytesDone"] << " bytes";
    }
    EXPECT_GT(progress_events, 1u);
    EXPECT_GT(bytes_done, 2 * bandwidth_burst(kMiB));
}

}  // namespace
}  // namespace velmar::game
