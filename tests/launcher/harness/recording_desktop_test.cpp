// The recording desktop: the line each call becomes (what the harness prints), what a test reads back,
// and the failures a test scripts.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "launcher/harness/recording_desktop.hpp"

namespace velmar::harness {
namespace {

using OJson = nlohmann::ordered_json;

// Pairs one operation on the desktop with the exact compact JSON text it must produce, so the same
// table can drive any RecordingDesktop however it was built.
struct Call {
    std::function<void(RecordingDesktop&)> make;
    std::string line;
};

// The function-local static is built on the first call and handed out by reference. The emit entry
// puts key b before a on purpose: ordered_json keeps insertion order, and a sorted payload would
// fail the text comparison.
const std::vector<Call>& every_operation() {
    static const std::vector<Call> calls = {
        {[](RecordingDesktop& d) { d.emit("game://status", OJson{{"b", 1}, {"a", nullptr}}); },
         R"({"event":"game://status","payload":{"b":1,"a":null}})"},
        {[](RecordingDesktop& d) { d.window_show(); }, R"({"shell":"window_show","args":[]})"},
        {[](RecordingDesktop& d) { d.window_hide(); }, R"({"shell":"window_hide","args":[]})"},
        {[](RecordingDesktop& d) { d.window_unminimize(); }, R"({"shell":"window_unminimize","args":[]})"},
        {[](RecordingDesktop& d) { d.window_focus(); }, R"({"shell":"window_focus","args":[]})"},
        {[](RecordingDesktop& d) { d.window_set_size(1280, 720); }, R"({"shell":"window_set_size","args":[1280,720]})"},
        {[](RecordingDesktop& d) { d.window_center(); }, R"({"shell":"window_center","args":[]})"},
        {[](RecordingDesktop& d) { (void)d.open_url("https://velmar.test/a?b=1"); },
         R"({"shell":"open_url","args":["https://velmar.test/a?b=1"]})"},
        {[](RecordingDesktop& d) { (void)d.open_path("/tmp/logs"); }, R"({"shell":"open_path","args":["/tmp/logs"]})"},
        {[](RecordingDesktop& d) { d.notify("Title", "Body"); }, R"({"shell":"notify","args":["Title","Body"]})"},
        {[](RecordingDesktop& d) { d.exit(3); }, R"({"shell":"exit","args":[3]})"},
        {[](RecordingDesktop& d) { d.restart(); }, R"({"shell":"restart","args":[]})"},
        {[](RecordingDesktop& d) { d.shell("tray_set_tooltip", "Velmar"); }, R"({"shell":"tray_set_tooltip","args":["Velmar"]})"},
    };
    return calls;
}

// Runs the table once against a desktop that stores its lines and once against one given a
// callback, then compares both with the expected text, order included.
TEST(RecordingDesktop, EveryCallIsOneLineInOrderWhetherKeptOrWrittenOut) {
    RecordingDesktop kept;
    std::vector<std::string> written;
    // Each line is turned into text inside the callback, so nothing refers to the line afterwards.
    // The vector is captured by reference and has to be declared before this desktop.
    RecordingDesktop out([&](const OJson& line) { written.push_back(line.dump()); });
    std::vector<std::string> want;
    for (const auto& c : every_operation()) {
        c.make(kept);
        c.make(out);
        want.push_back(c.line);
    }
    std::vector<std::string> got;
    for (const auto& l : kept.lines()) got.push_back(l.dump());
    EXPECT_EQ(got, want);
    EXPECT_EQ(written, want);
    EXPECT_TRUE(out.lines().empty());  // the harness's desktop keeps nothing

    // In calls() an event appears as "event:" plus its name, while a shell operation appears under
    // its bare name.
    EXPECT_EQ(kept.calls().front(), "event:game://status");
    EXPECT_EQ(kept.calls().back(), "tray_set_tooltip");
    ASSERT_EQ(kept.events().size(), 1u);
    EXPECT_EQ(kept.events()[0].payload.dump(), R"({"b":1,"a":null})");
    EXPECT_EQ(kept.event_names(), std::vector<std::string>{"game://status"});
    // args_of gives one argument array per matching call, so a single resize yields a list holding
    // [1280,720]. An operation that was not called yields an empty list.
    EXPECT_EQ(kept.args_of("window_set_size"), std::vector<OJson>{OJson::array({1280, 720})});
    EXPECT_TRUE(kept.args_of("window_close").empty());
}

// A scripted failure surfaces in two ways: open_path returns an error carrying the scripted
// message, while emit and window_show throw std::runtime_error.
TEST(RecordingDesktop, AScriptedFailureIsRecordedThenReturnedOrThrown) {
    RecordingDesktop d;
    d.fail("open_path", "no file browser");
    d.fail("emit", "page gone");
    d.fail("window_show", "no window");
    auto opened = d.open_path("/tmp/x");
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().message(), "no file browser");
    EXPECT_TRUE(d.open_url("https://velmar.test").ok());  // only the named operation fails
    EXPECT_THROW(d.emit("auth:ready", OJson::object()), std::runtime_error);
    EXPECT_THROW(d.window_show(), std::runtime_error);
    // Three of these four calls failed, yet all four are listed in call order.
    EXPECT_EQ(d.calls(), (std::vector<std::string>{"open_path", "open_url", "event:auth:ready", "window_show"}));

    // Passing std::nullopt removes the scripted failure, so the same operation succeeds again.
    d.fail("open_path", std::nullopt);
    EXPECT_TRUE(d.open_path("/tmp/x").ok());
}

TEST(RecordingDesktop, CallsFromManyThreadsAreAllKeptAndWaitedFor) {
    RecordingDesktop d;
    constexpr int kThreads = 8, kEach = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&d, t] {
            for (int i = 0; i < kEach; ++i) {
                d.emit("tick", OJson{{"thread", t}, {"i", i}});
                d.window_focus();
            }
        });
    // Waiting before the joins lets the wait overlap with threads still emitting. EXPECT is needed
    // here: an ASSERT would return early and destroy joinable threads, which ends the process
    // through std::terminate.
    EXPECT_TRUE(d.wait_events(kThreads * kEach, std::chrono::minutes(1)));
    for (auto& t : threads) t.join();
    // With all 1600 events in, event 1601 cannot come, so a zero timeout must report false at
    // once.
    EXPECT_FALSE(d.wait_events(kThreads * kEach + 1, std::chrono::milliseconds(0)));

    EXPECT_EQ(d.lines().size(), 2u * kThreads * kEach);
    std::vector<int> next(kThreads, 0);  // each thread's events arrive in its own order
    for (const auto& e : d.events()) {
        const int t = e.payload["thread"];
        // Interleaving between threads is free, but thread 3, say, must show i as 0, 1, 2 and so
        // on up to 199.
        EXPECT_EQ(e.payload["i"], next[t]++);
    }
    EXPECT_EQ(next, std::vector<int>(kThreads, kEach));
}

}  // namespace
}  // namespace velmar::harness
