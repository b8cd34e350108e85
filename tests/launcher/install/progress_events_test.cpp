// The download events of one run reach the page in the order of the counts they carry.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "common/hash.hpp"
#include "launcher/game/download.hpp"
#include "tests/support/http_fixtures.hpp"
#include "tests/support/install_fixtures.hpp"
#include "tests/support/special_files.hpp"

namespace velmar::game {
namespace {

using velmar::testing::EngineRig;
using velmar::testing::LoopbackHttp;

// How many of the run's tasks have ended, for a test to wait on.
struct Ended {
    // Guards count, which download tasks raise while a held event waits on it from another thread.
    std::mutex m;
    std::condition_variable cv;
    int count = 0;
    void one() {
        std::lock_guard lock(m);
        ++count;
        cv.notify_all();
    }
    void wait_for(int n) {
        std::unique_lock lock(m);
        // The predicate is tested before sleeping, so a task that ended before the wait began is
        // not missed.
        cv.wait(lock, [&] { return count >= n; });
    }
};

// A page that takes its first status event only once another task of the run has ended: the moment at
// which an event sent after the progress lock was let go used to be overtaken by a later one.
class HoldingDesktop final : public Desktop {
public:
    explicit HoldingDesktop(Ended& ended) : ended_(ended) {}
    void emit(std::string_view, const nlohmann::ordered_json& payload) override {
        bool first = false;
        {
            std::lock_guard lock(m_);
            // The flag is read and set under one lock, so exactly one event counts as the first.
            // That lock is released before the wait; otherwise a later event could not get in
            // ahead, and a wrong order would stay hidden.
            first = !held_;
            held_ = true;
        }
        // The other task has to be able to end while this event is held. If its own sending waited
        // on this one, neither would finish.
        if (first) ended_.wait_for(1);
        std::lock_guard lock(m_);
        counts_.push_back(payload["progress"]["chunksDone"].get<std::uint32_t>());
    }
    std::vector<std::uint32_t> counts() {
        std::lock_guard lock(m_);
        return counts_;
    }
    void window_show() override {}
    void window_hide() override {}
    void window_unminimize() override {}
    void window_focus() override {}
    void window_set_size(int, int) override {}
    void window_center() override {}
    Status open_url(const std::string&) override { return {}; }
    Status open_path(const std::filesystem::path&) override { return {}; }
    void notify(const std::string&, const std::string&) override {}
    void exit(int) override {}
    void restart() override {}

private:
    // Only borrowed: the test declares its Ended before the desktop and keeps it until the tasks
    // are done.
    Ended& ended_;
    std::mutex m_;
    bool held_ = false;
    std::vector<std::uint32_t> counts_;
};

// The run and the id are taken by value because the coroutine goes on after the call that made it
// has returned. Ended is a reference and has to outlive the task.
asio::awaitable<Result<std::pair<std::string, std::uint64_t>>> counted(std::shared_ptr<DownloadRun> run, std::string id,
                                                                        Ended& ended) {
    auto r = co_await download_object(std::move(run), std::move(id), kMaxChunkBytes);
    // Raised only after the download has returned, so a count of 1 means that task has nothing
    // left to send.
    ended.one();
    co_return r;
}

TEST(DownloadEvents, ReachThePageInTheOrderOfTheirCounts) {
    testing::TempDir work;
    const std::vector<std::string> bodies = {"the first object", "the second object"};
    LoopbackHttp server({.threads = 4});
    for (const auto& body : bodies) {
        // Drops the "b3:" prefix. The route then matches the address the client builds: two
        // digits, a slash and the full hex.
        const std::string hex = object_id_of(body).substr(3);
        server.on("GET", "/store/" + hex.substr(0, 2) + "/" + hex,
                  [body](const httplib::Request&, httplib::Response& res) { res.set_content(body, "application/octet-stream"); });
    }

    EngineRig rig(4, 2);
    Ended ended;
    auto desktop = std::make_shared<HoldingDesktop>(ended);
    auto run = std::make_shared<DownloadRun>();
    run->client = std::make_shared<DownloadClient>(*rig.engine, DownloadClientOptions{});
    // Two permits let both downloads be under way together. With a single one, the second could be
    // kept from ending while the first event is held.
    run->semaphore = std::make_shared<AsyncSemaphore>(2);
    run->store_base = server.url("/store/");
    run->root = work.path();
    run->context = std::make_shared<DownloadContext>();
    run->context->app.desktop = desktop;
    run->context->version = "1.0.0";
    run->context->started = std::chrono::steady_clock::now();
    run->context->progress->chunks_total = 2;
    // A rate of 0 sets no cap, so pacing adds no delay to the order under test.
    run->limiter = std::make_shared<BandwidthLimiter>(0, run->context->started);
    run->blocking = rig.runtime.blocking_executor();

    // Events that block each other would hang the test and not fail it. The watchdog puts an end
    // to that.
    testing::Watchdog dog("download events waiting on each other");
    std::vector<std::future<Result<std::pair<std::string, std::uint64_t>>>> tasks;
    // Both tasks are started before either result is awaited, since the first event needs the
    // other task to end.
    for (const auto& body : bodies) tasks.push_back(rig.start(counted(run, object_id_of(body), ended)));
    for (auto& t : tasks) {
        auto r = t.get();
        ASSERT_TRUE(r.ok()) << r.error().full();
    }
    // If the later event overtook the held one, this would read 2, 1. Both tasks have been joined
    // by now, so no event is still on its way.
    EXPECT_EQ(desktop->counts(), (std::vector<std::uint32_t>{1, 2}));
}

}  // namespace
}  // namespace velmar::game
