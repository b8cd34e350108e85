// The channel status as the page gets it from game_status, and the automatic update behind it.
#include <gtest/gtest.h>

#include "common/manifest.hpp"
#include "launcher/game/manifest.hpp"
#include "launcher/game/plan.hpp"
#include "tests/launcher/lifecycle/lifecycle_fixture.hpp"

namespace velmar::lifecycle_test {
namespace {

// Asks for the status and checks that the last emitted event carries the same value as the reply.
// Use it with automatic updates off, because an install in the background could emit another event
// before the two are compared.
nlohmann::json status_reply(LifecycleApp& t) {
    auto r = t.invoke("game_status");
    EXPECT_TRUE(r.ok()) << r.error().full();
    auto reply = nlohmann::json::parse(r->dump());
    auto emitted = t.statuses();
    EXPECT_FALSE(emitted.empty());
    if (!emitted.empty()) { EXPECT_EQ(emitted.back(), reply) << "the reply is the emitted event"; }
    return reply;
}

// Works out the expected progress from the manifest file on disk with the launcher's own planner,
// so a comparison with it shows that the status passes the plan on, not that the plan's sums are
// right. A manifest must be published first.
nlohmann::json planned_progress(const LifecycleApp& t) {
    auto m = parse_manifest_json(testing::read_file(t.web() / "manifest-latest.json"));
    EXPECT_TRUE(m.ok());
    auto plan = game::plan_missing_objects(t.root(), *m);
    return {{"bytesDone", 0}, {"bytesTotal", plan.bytes}, {"bytesPerSec", 0.0}, {"chunksDone", 0}, {"chunksTotal", plan.count}};
}

// One application goes through all the rows in turn, and each step builds on what the previous one
// left installed, cached or published. The order of the blocks cannot be changed freely.
TEST(GameStatus, EveryRowOfTheComparison) {
    LifecycleApp t;
    testing::LogCapture log;

    // Nothing installed, no release reachable.
    auto r = status_reply(t);
    EXPECT_EQ(r, nlohmann::json::parse(R"({"state":{"kind":"error","message":"manifest-unreachable"},"progress":null,"manifestOffline":true,"channel":"live"})"));

    // Nothing installed, a release: the whole download ahead.
    t.publish("1.0.0", default_build("1"));
    r = status_reply(t);
    EXPECT_EQ(r["state"], nlohmann::json({{"kind", "not-installed"}}));
    EXPECT_EQ(r["progress"], planned_progress(t));
    // Without this, a plan of zero bytes on both sides would pass the comparison above.
    EXPECT_GT(r["progress"]["bytesTotal"].get<std::uint64_t>(), 0u);
    EXPECT_EQ(r["manifestOffline"], false);
    EXPECT_EQ(log.with_message("not installed; clean install ready").size(), 1u);

    // The same release installed.
    t.install();
    r = status_reply(t);
    EXPECT_EQ(r, nlohmann::json::parse(R"({"state":{"kind":"ready","version":"1.0.0"},"progress":null,"manifestOffline":false,"channel":"live"})"));

    // Another version: its missing objects; a lower-looking version text is an update too.
    t.publish("0.9.9", default_build("22"));
    r = status_reply(t);
    auto progress = planned_progress(t);
    // Flavour "22" changes the shared files, so there is something to fetch, and deltaBytes has to
    // equal the planned bytesTotal.
    EXPECT_EQ(r["state"], nlohmann::json({{"kind", "update"}, {"from", "1.0.0"}, {"to", "0.9.9"}, {"deltaBytes", progress["bytesTotal"]}}));
    EXPECT_EQ(r["progress"], progress);
    EXPECT_GT(progress["chunksTotal"].get<int>(), 0);
    // The parsed values have lost their key order, so the order the page receives is checked on
    // the raw event text. Searching backwards from position 0 makes this a test of the prefix.
    const std::string raw = t.desktop->events().back().payload.dump();
    EXPECT_EQ(raw.rfind(R"({"state":{"kind":"update","from":"1.0.0","to":"0.9.9","deltaBytes":)", 0), 0u) << raw;

    // A new version whose objects are all cached already.
    t.publish("1.0.1", default_build("1"));
    r = status_reply(t);
    EXPECT_EQ(r["state"], nlohmann::json({{"kind", "update"}, {"from", "1.0.0"}, {"to", "1.0.1"}, {"deltaBytes", 0}}));
    EXPECT_EQ(r["progress"]["chunksTotal"], 0);

    // The release unreachable while installed: still playable.
    t.unpublish();
    r = status_reply(t);
    EXPECT_EQ(r, nlohmann::json::parse(R"({"state":{"kind":"ready","version":"1.0.0"},"progress":null,"manifestOffline":true,"channel":"live"})"));
    EXPECT_FALSE(log.with_message("manifest fetch failed").empty());

    // An unreadable installed manifest: nothing is fetched.
    t.publish("1.0.0", default_build("1"));
    testing::write_file(t.root() / "installed-manifest.json", "{not json");
    const auto requests = t.cdn.requests().size();
    r = status_reply(t);
    EXPECT_EQ(r, nlohmann::json::parse(R"({"state":{"kind":"error","message":"installed manifest JSON parse failed"},"progress":null,"manifestOffline":false,"channel":"live"})"));
    // The count taken before the call is unchanged, so the installed manifest was read and refused
    // before the server was asked for anything.
    EXPECT_EQ(t.cdn.requests().size(), requests);
    EXPECT_EQ(log.with_message("compute_status failed").size(), 1u);
}

// Case is ignored but spaces are not trimmed: "Beta" gives beta, while " beta" falls back to live,
// as null does. No beta manifest is published, so the channel field is the one thing looked at.
TEST(GameStatus, BetaInAnyCaseIsAskedForTheBetaChannel) {
    LifecycleApp t;
    ScopedEnv beta_root("VELMAR_GAME_BETA_INSTALL_DIR", (t.dir.path() / "beta").string());
    ScopedEnv beta_url("VELMAR_GAME_BETA_MANIFEST_URL", t.cdn.base() + "/manifest-beta.json");
    for (const char* text : {"BETA", "Beta"}) {
        auto r = t.invoke("game_status", {{"channel", text}});
        ASSERT_TRUE(r.ok());
        EXPECT_EQ((*r)["channel"], "beta") << text;
    }
    for (nlohmann::json arg : {nlohmann::json(" beta"), nlohmann::json("live"), nlohmann::json(nullptr)}) {
        auto r = t.invoke("game_status", {{"channel", arg}});
        ASSERT_TRUE(r.ok());
        EXPECT_EQ((*r)["channel"], "live") << arg;
    }
    // A value of the wrong type is refused instead of falling back to live, and the full message
    // is part of what is checked.
    auto bad = t.invoke("game_status", {{"channel", 1}});
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "invalid args `channel` for command `game_status`: invalid type: integer `1`, expected a string");
}

std::string installed_version(const LifecycleApp& t) {
    auto m = game::read_installed_manifest(t.root());
    return m.ok() && *m ? (*m)->version : std::string("<none>");
}

TEST(AutoUpdate, AnUpdateIsInstalledWhenTheSettingsAskForIt) {
    LifecycleApp t;
    t.publish("1.0.0", default_build("1"));
    t.install();
    t.publish("1.1.0", default_build("22"));
    t.set_auto_update(true);
    // The first install has emitted statuses of its own; the mark leaves them out of the kinds
    // checked below.
    t.clear_events_mark();

    auto r = t.invoke("game_status");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ((*r)["state"]["kind"], "update");
    // The reply arrives while the update is still ahead, so the test waits for both signs of its
    // end: the new version on disk and a last event of kind ready. Either one alone could be seen
    // before the other.
    ASSERT_TRUE(eventually([&] { return installed_version(t) == "1.1.0" && t.kinds().back() == "ready"; }));
    auto kinds = t.kinds_since_mark();
    EXPECT_EQ(kinds.front(), "update");
    EXPECT_EQ(t.statuses().back()["state"]["version"], "1.1.0");
    EXPECT_EQ(testing::read_file(t.root() / "app/VavurInvoker.swf"), "invoker swf 22");

    // Now up to date: nothing more starts.
    r = t.invoke("game_status");
    EXPECT_EQ(nlohmann::json::parse((*r)["state"].dump()), nlohmann::json({{"kind", "ready"}, {"version", "1.1.0"}}));
}

TEST(AutoUpdate, NothingStartsWhenOffBusyOrPlaying) {
    LifecycleApp t;
    t.publish("1.0.0", default_build("1"));
    t.install();
    t.publish("1.1.0", default_build("22"));
    // Capturing starts after the first install, because the test ends by expecting no "starting
    // install" line at all.
    testing::LogCapture log;

    // Off in the settings.
    auto r = t.invoke("game_status");
    EXPECT_EQ((*r)["state"]["kind"], "update");

    t.set_auto_update(true);
    // An install of the channel running: the status still comes, the update does not.
    {
        // The test holds the channel's lock itself in place of a running install. It is released
        // at the end of this block, so in the next case the registered client alone stands in the
        // way.
        auto lock = t.app.state->channel_install_lock("live");
        auto held = lock->try_lock();
        ASSERT_TRUE(held.owns());
        r = t.invoke("game_status");
        EXPECT_EQ((*r)["state"]["kind"], "update");
        EXPECT_EQ(log.with_message("install already running; not spawning an auto-update").size(), 1u);
    }
    // A client of the channel running: its files stay as they are.
    auto reg = t.app.state->game_sessions->register_session(42, "p1", "Nia", "fr", "live");
    r = t.invoke("game_status");
    EXPECT_EQ((*r)["state"]["kind"], "update");
    EXPECT_EQ(log.with_message("game running; not spawning an auto-update").size(), 1u);
    t.app.state->game_sessions->remove(reg.instance_id);

    // Once every task has ended, an update started by any of the calls above would have run.
    t.runtime.join();
    EXPECT_EQ(installed_version(t), "1.0.0");
    EXPECT_TRUE(log.with_message("starting install").empty());
}

TEST(AutoUpdate, AFailedUpdateIsReportedAsAnErrorState) {
    LifecycleApp t;
    t.publish("1.0.0", default_build("1"));
    t.install();
    t.publish("1.1.0", default_build("22"));
    // The manifest stays published, so the status still finds an update and the failure comes
    // later, during the install.
    fs::remove_all(t.web() / "store");  // the objects are gone: the download fails
    t.set_auto_update(true);
    testing::LogCapture log;
    auto r = t.invoke("game_status");
    EXPECT_EQ((*r)["state"]["kind"], "update");
    ASSERT_TRUE(eventually([&] { return !log.with_message("auto-update install failed").empty(); },
                                         std::chrono::seconds(60)));
    // The log line and the error event are separate effects, so seeing the first does not mean the
    // second has arrived.
    ASSERT_TRUE(eventually([&] { return t.kinds().back() == "error"; }));
    EXPECT_EQ(t.statuses().back()["progress"], nullptr);
    EXPECT_EQ(installed_version(t), "1.0.0");
}

// An update the disk-space gate refuses: its error state is the pipeline's, sent once.
TEST(AutoUpdate, ADiskRefusalIsSentOnce) {
    LifecycleApp t;
    t.publish("1.0.0", default_build("1"));
    t.install();
    t.publish("1.1.0", default_build("22"));
    // Reports zero free bytes for any path, which makes the gate refuse without filling a disk.
    t.app.services.free_space = [](const fs::path&) -> Result<std::uint64_t> { return std::uint64_t{0}; };
    t.set_auto_update(true);
    t.clear_events_mark();
    testing::LogCapture log;
    ASSERT_TRUE(t.invoke("game_status").ok());
    ASSERT_TRUE(eventually([&] { return !log.with_message("auto-update install failed").empty(); },
                           std::chrono::seconds(60)));
    // Waiting for the tasks to end before counting means that a second error event, however late,
    // would show up in the list.
    t.runtime.join();
    EXPECT_EQ(t.kinds_since_mark(), (std::vector<std::string>{"update", "error"}));
    EXPECT_EQ(t.statuses().back()["state"]["message"].get<std::string>().rfind("insufficient-disk-space:", 0), 0u);
    EXPECT_EQ(installed_version(t), "1.0.0");
}

}  // namespace
}  // namespace velmar::lifecycle_test
