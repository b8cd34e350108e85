// game_verify, game_uninstall and game_install_root on a real installed release.
#include <gtest/gtest.h>

#include "launcher/game/launch.hpp"
#include "launcher/game/verify.hpp"
#include "launcher/platform/file_lock.hpp"
#include "tests/launcher/lifecycle/lifecycle_fixture.hpp"

namespace velmar::lifecycle_test {
namespace {

TEST(GameVerify, NothingInstalledFailsWithoutAnEvent) {
    LifecycleApp t;
    auto r = t.invoke("game_verify");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "no installed manifest");
    EXPECT_EQ(r.error().kind(), ErrorKind::not_found);
    EXPECT_TRUE(t.statuses().empty());
}

TEST(GameVerify, CountsMissingAndChangedFiles) {
    LifecycleApp t;
    t.publish("1.0.0", default_build("1"));
    t.install();
    testing::LogCapture log;

    struct Case {
        const char* name;
        std::vector<std::string> removed, changed;
        std::uint32_t mismatches;
    };
    const Case cases[] = {
        {"intact", {}, {}, 0},
        {"two deleted, one modified", {"app/ui/menu.txt", "app/data/level.bin"}, {"app/VavurInvoker.swf"}, 3},
    };
    for (const auto& c : cases) {
        for (const auto& f : c.removed) fs::remove(t.root() / f);
        for (const auto& f : c.changed) testing::write_file(t.root() / f, "tampered");
        t.clear_events_mark();
        auto r = t.invoke("game_verify");
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().full();
        EXPECT_EQ(r->dump(), R"({"checked":4,"mismatches":)" + std::to_string(c.mismatches) + "}") << c.name;
        auto emitted = t.statuses();
        ASSERT_GE(emitted.size(), 2u);
        EXPECT_EQ(emitted[emitted.size() - 2]["state"], nlohmann::json({{"kind", "verifying"}})) << c.name;
        if (c.mismatches == 0)
            EXPECT_EQ(emitted.back()["state"], nlohmann::json({{"kind", "ready"}, {"version", "1.0.0"}})) << c.name;
        else
            EXPECT_EQ(emitted.back()["state"],
                      nlohmann::json({{"kind", "error"}, {"message", "3 file(s) tampered. Click Repair to redownload."}}))
                << c.name;
    }
    EXPECT_EQ(log.with_message("verify complete").size(), 2u);
}

// A release whose Windows overlay holds a file of the shared tree's place (both destinations are in
// the manifest): the install leaves the overlay's copy there, and a verification finds nothing wrong.
TEST(GameVerify, AnOverlayCopyOverASharedFileIsNoMismatch) {
    LifecycleApp t;
    auto build = default_build("1");
    build.windows["VavurInvoker.swf"] = "windows invoker swf";
    t.publish("1.0.0", build);
    t.install();
    EXPECT_EQ(testing::read_file(t.root() / "app/VavurInvoker.swf"), "windows invoker swf");
    auto r = t.invoke("game_verify");
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_EQ(r->dump(), R"({"checked":4,"mismatches":0})");
    EXPECT_EQ(t.statuses().back()["state"], nlohmann::json({{"kind", "ready"}, {"version", "1.0.0"}}));
    auto intact = game::integrity_check(t.root());
    ASSERT_TRUE(intact.ok());
    EXPECT_TRUE(*intact);
}

TEST(GameVerify, AFolderInPlaceOfAFileEndsOnAnErrorState) {
    // A destination that exists but cannot be hashed: the page must not stay on "verifying".
    LifecycleApp t;
    t.publish("1.0.0", default_build("1"));
    t.install();
    fs::remove(t.root() / "app/ui/menu.txt");
    fs::create_directories(t.root() / "app/ui/menu.txt");
    testing::LogCapture log;
    t.clear_events_mark();
    auto r = t.invoke("game_verify");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "opening " + (t.root() / "app/ui/menu.txt").string());
    EXPECT_EQ(t.kinds_since_mark(), (std::vector<std::string>{"verifying", "error"}));
    EXPECT_EQ(t.statuses().back()["state"]["message"], r.error().message());
    ASSERT_EQ(log.with_message("verify failed").size(), 1u);
    EXPECT_TRUE(log.with_message("verify complete").empty());
}

TEST(GameVerify, WaitsForARunningInstallOfTheChannel) {
    LifecycleApp t;
    t.publish("1.0.0", default_build("1"));
    t.install();
    auto lock = t.app.state->channel_install_lock("live");
    auto held = lock->try_lock();
    t.clear_events_mark();
    const auto holders = lock.use_count();  // the state's and this test's
    auto pending = std::async(std::launch::async, [&] { return t.invoke("game_verify"); });
    // The verification has taken the channel's lock to wait on it: nothing of it can come before it has the lock.
    ASSERT_TRUE(eventually([&] { return lock.use_count() > holders; }));
    EXPECT_NE(pending.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_TRUE(t.kinds_since_mark().empty());
    held.release();
    auto r = pending.get();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(t.kinds_since_mark(), (std::vector<std::string>{"verifying", "ready"}));
}

TEST(GameUninstall, RemovesOnlyTheLaunchersOwnEntries) {
    LifecycleApp t;
    t.publish("1.0.0", default_build("1"));
    t.install();
    // A user-chosen folder with files of its owner's.
    testing::write_file(t.root() / "notes.txt", "mine");
    fs::create_directories(t.root() / "saves");
    testing::write_file(t.root() / "saves/slot1", "progress");
    testing::write_file(t.root() / ".installed-manifest.json.77.3.velmar-tmp", "leftover");
    ASSERT_TRUE(fs::exists(t.root() / "_cas"));

    auto r = t.invoke("game_uninstall");
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_EQ(*r, nullptr);
    for (const char* gone : {"app", "_cas", "installed-manifest.json", ".installed-manifest.json.77.3.velmar-tmp"})
        EXPECT_FALSE(fs::exists(t.root() / gone)) << gone;
    EXPECT_EQ(testing::read_file(t.root() / "notes.txt"), "mine");
    EXPECT_EQ(testing::read_file(t.root() / "saves/slot1"), "progress");
    EXPECT_EQ(t.statuses().back()["state"], nlohmann::json({{"kind", "not-installed"}}));

    auto where = t.invoke("game_install_root");
    ASSERT_TRUE(where.ok());
    EXPECT_EQ(where->dump(), R"({"root":")" + t.root().string() + R"(","installed":false})");
}

TEST(GameUninstall, AnEmptiedRootGoesAndAMissingRootIsFine) {
    LifecycleApp t;
    t.publish("1.0.0", default_build("1"));
    t.install();
    t.clear_events_mark();
    ASSERT_TRUE(t.invoke("game_uninstall").ok());
    EXPECT_FALSE(fs::exists(t.root()));
    auto again = t.invoke("game_uninstall");
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(t.kinds_since_mark(), (std::vector<std::string>{"not-installed", "not-installed"}));
}

TEST(GameUninstall, RefusedWhileAClientOfTheChannelRuns) {
    LifecycleApp t;
    t.publish("1.0.0", default_build("1"));
    t.install();
    auto reg = t.app.state->game_sessions->register_session(42, "p1", "Nia", "fr", "live");
    t.clear_events_mark();
    auto r = t.invoke("game_uninstall");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), game::kRunningNoUninstallText);
    EXPECT_EQ(r.error().kind(), ErrorKind::refused);
    EXPECT_TRUE(fs::exists(game::game_executable_path(t.root())));
    EXPECT_TRUE(t.kinds_since_mark().empty());
    // A beta client does not hold the live channel.
    t.app.state->game_sessions->remove(reg.instance_id);
    t.app.state->game_sessions->register_session(42, "p1", "Nia", "fr", "beta");
    EXPECT_TRUE(t.invoke("game_uninstall").ok());
}

TEST(GameInstallRoot, InstalledOnlyWithAReadableManifest) {
    LifecycleApp t;
    auto r = t.invoke("game_install_root");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ((*r)["installed"], false);
    t.publish("1.0.0", default_build("1"));
    t.install();
    EXPECT_EQ((*t.invoke("game_install_root"))["installed"], true);
    testing::write_file(t.root() / "installed-manifest.json", "corrupt");
    r = t.invoke("game_install_root");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ((*r)["installed"], false);
    EXPECT_EQ((*r)["root"], t.root().string());
}

// The refusal changes nothing: the page is told the client's running status again, not an error that
// would show while the game still runs.
TEST(GameInstall, RefusedWhileAClientOfTheChannelRuns) {
    LifecycleApp t;
    t.publish("1.0.0", default_build("1"));
    t.install();
    t.publish("1.1.0", default_build("22"));
    t.app.state->game_sessions->register_session(7, "other", "Other", "fr", "beta");
    t.app.state->game_sessions->register_session(42, "p1", "Nia", "fr", "live");
    t.clear_events_mark();
    auto r = t.invoke("game_install");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), game::kRunningNoInstallText);
    EXPECT_EQ(r.error().kind(), ErrorKind::refused);
    EXPECT_EQ(t.kinds_since_mark(), std::vector<std::string>{"running"});
    EXPECT_EQ(t.statuses().back(),
              nlohmann::json::parse(R"({"state":{"kind":"running","version":"1.0.0","instanceId":1},"progress":null,)"
                                    R"("manifestOffline":false,"channel":"live"})"));
    EXPECT_EQ(testing::read_file(t.root() / "app/VavurInvoker.swf"), "invoker swf 1");
}

}  // namespace
}  // namespace velmar::lifecycle_test

namespace velmar::lifecycle_test {
namespace {

// Another launcher holding the install root (its lock file): a verification or an uninstall waits for
// it, whichever channel or process it belongs to.
TEST(RootHold, VerifyAndUninstallWaitForAnotherLauncherOnTheRoot) {
    for (const char* command : {"game_verify", "game_uninstall"}) {
        LifecycleApp t;
        t.publish("1.0.0", default_build("1"));
        t.install();
        auto other = platform::FileLock::try_acquire(t.root() / ".velmar-install.lock");
        ASSERT_TRUE(other.ok() && *other);
        testing::LogCapture log;
        t.clear_events_mark();
        auto pending = std::async(std::launch::async, [&] { return t.invoke(command); });
        // The command says it waits (or ends, which would be the fault).
        eventually(
            [&] {
                return !log.with_message("install root is in use by another launcher — waiting").empty() ||
                       pending.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
            },
            std::chrono::seconds(60));
        ASSERT_EQ(log.with_message("install root is in use by another launcher — waiting").size(), 1u) << command;
        EXPECT_TRUE(t.kinds_since_mark().empty()) << command;
        other->reset();
        auto r = pending.get();
        ASSERT_TRUE(r.ok()) << command << ": " << r.error().full();
        EXPECT_FALSE(fs::exists(t.root() / ".velmar-install.lock")) << command;
    }
}


// An install waiting for another launcher's hold makes the root again when that launcher's uninstall
// removed it meanwhile, instead of failing on the lock file of a folder that is gone.
TEST(RootHold, AnInstallWaitingForTheRootMakesItAgainWhenAnUninstallRemovedIt) {
    LifecycleApp t;
    t.publish("1.0.0", default_build("1"));
    t.install();
    auto other = platform::FileLock::try_acquire(t.root() / ".velmar-install.lock");
    ASSERT_TRUE(other.ok() && *other);
    testing::LogCapture log;
    auto pending = std::async(std::launch::async, [&] { return t.invoke("game_install"); });
    ASSERT_TRUE(eventually(
        [&] { return !log.with_message("install root is in use by another launcher — waiting").empty(); },
        std::chrono::seconds(60)));
    // The other launcher's uninstall: its entries go while it holds the root, then its hold ends, then the
    // root goes when it is empty (the waiting install may have taken it again by then).
    for (const auto& e : fs::directory_iterator(t.root()))
        if (e.path().filename() != ".velmar-install.lock") fs::remove_all(e.path());
    other->reset();
    std::error_code ec;
    fs::remove(t.root(), ec);
    auto r = pending.get();
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_EQ(testing::read_file(t.root() / "app/VavurInvoker.swf"), "invoker swf 1");
}

}  // namespace
}  // namespace velmar::lifecycle_test
