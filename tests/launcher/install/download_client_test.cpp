// The object client's time limit: a transfer that keeps receiving is never cut, one that stops is.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "launcher/game/download_client.hpp"
#include "launcher/game/install.hpp"
#include "tests/support/install_fixtures.hpp"

namespace velmar::game {
namespace {

using namespace std::chrono_literals;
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
    DownloadClientOptions o;
    o.connect_timeout = 10s;
    o.stall_timeout = 1s;
    DownloadClient client(o);
    const auto started = std::chrono::steady_clock::now();
    auto body = client.get(server.url("/slow"), server.url("/slow"));
    ASSERT_TRUE(body.ok()) << body.error().full();
    EXPECT_EQ(body->size(), 40u * 1024);
    EXPECT_GT(std::chrono::steady_clock::now() - started, o.stall_timeout);
}

TEST(ObjectClient, ATransferThatStopsReceivingIsCutAndSaysSo) {
    Trickle server(40, 10ms);
    DownloadClientOptions o;
    o.stall_timeout = 500ms;
    DownloadClient client(o);
    auto body = client.get(server.url("/stall?token=secret"), server.url("/stall"));
    ASSERT_FALSE(body.ok());
    EXPECT_EQ(body.error().message(), "no data received for 0.5 s from " + server.url("/stall"));
}

TEST(ObjectClient, InstallRunsCutOnlyStalls) {
    const auto o = object_client_options();
    EXPECT_EQ(o.connect_timeout, 10s);
    EXPECT_EQ(o.stall_timeout, 60s);
    EXPECT_EQ(o.total_timeout.count(), 0);  // no whole-request limit: a large object on a slow link finishes
    EXPECT_EQ(o.low_speed_limit, 0);
}

}  // namespace
}  // namespace velmar::game
