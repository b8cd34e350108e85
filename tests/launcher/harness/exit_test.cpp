// The end of the harness's input: every call still in flight answers before the process ends.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <condition_variable>
#include <mutex>

#include <nlohmann/json.hpp>

#include "tests/support/auth_fixtures.hpp"
#include "tests/support/foundation_fixtures.hpp"
#include "tests/support/harness_process.hpp"

namespace velmar {
namespace {

using nlohmann::json;
using testing::HarnessChild;

// A website reply that is held back until the test lets it go.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool asked = false, open = false;

    void wait_open() {
        std::unique_lock lock(m);
        asked = true;
        cv.notify_all();
        cv.wait(lock, [&] { return open; });
    }
    void wait_asked() {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return asked; });
    }
    void release() {
        std::lock_guard lock(m);
        open = true;
        cv.notify_all();
    }
};

TEST(HarnessExit, EndOfInputWaitsForTheCallsInFlight) {
    Gate gate;
    testing::LoopbackHttp site;
    // Whatever happens below, the held reply is let go before the website stops.
    struct Release {
        Gate& g;
        ~Release() { g.release(); }
    } release_at_end{gate};
    site.on("GET", "/api/news", [&](const httplib::Request&, httplib::Response& res) {
        gate.wait_open();
        res.set_content(R"({"items":[1]})", "application/json");
    });
    testing::TempDir dir;
    HarnessChild::Options o;
    o.env = {"VELMAR_WEBSITE_BASE=" + site.base(), "APPDATA=" + (dir / "r").string(),
             "LOCALAPPDATA=" + (dir / "l").string(), "XDG_CONFIG_HOME=" + (dir / "x").string()};
    o.kill_on_destroy = false;
    HarnessChild h(std::move(o));

    ASSERT_TRUE(h.write_line(R"({"id":1,"cmd":"api_get","args":{"path":"/api/news"}})"));
    gate.wait_asked();
    h.close_stdin();
    // The input has ended while the call waits for its reply: the process is still there to give it.
    int status = 0;
    EXPECT_EQ(::waitpid(h.pid(), &status, WNOHANG), 0);
    gate.release();

    auto answer = h.next(HarnessChild::answers(1));
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    EXPECT_EQ(answer["ok"], json::parse(R"({"items":[1]})"));
    EXPECT_TRUE(h.read_to_end());
    EXPECT_EQ(h.wait_exit(), 0);
}

}  // namespace
}  // namespace velmar
