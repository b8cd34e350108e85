// PLAY inside one process: the client's command line and working folder, the registry, the refusals,
// the multi-instance rule, the repair of the client's main file, and the watcher at the client's exit.
#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>

#include "launcher/game/launch.hpp"
#include "launcher/game/manifest.hpp"
#include "launcher/platform/peer.hpp"
#include "launcher/runtime/async_mutex.hpp"
#include "tests/launcher/lifecycle/lifecycle_fixture.hpp"
#include "tests/support/special_files.hpp"

namespace velmar::lifecycle_test {
namespace {

// Fixture for launches made inside the test process. It begins with release 1.0.0 published and
// installed, a stored port of 4242 and an emptied event window, so a test changes just the one
// condition it is about.
class Launch : public ::testing::Test {
protected:
    // Besides gtest, the looping tests call this themselves to get a fresh app per case, so it
    // must work when an app already exists. A launch with port 0 is refused, hence the stored
    // 4242. The mark is cleared last so that kinds_since_mark() leaves out the statuses of the
    // install.
    void SetUp() override {
        t_.reset();  // the previous app restores the environment before the next one sets it
        t_ = std::make_unique<LifecycleApp>();
        t_->publish("1.0.0", default_build("1"));
        t_->install();
        t_->app.state->dovi_port->store(4242);
        t_->clear_events_mark();
    }
    LifecycleApp& t() { return *t_; }
    // Polls because game_play can return before the client process has written its record. A
    // timeout is reported with EXPECT, since gtest's ASSERT macros cannot be used in a function
    // that returns a value; the caller then receives a null record.
    nlohmann::json wait_record(std::uint32_t instance) {
        nlohmann::json rec;
        EXPECT_TRUE(eventually([&] { return !(rec = t().client_record(instance)).is_null(); }));
        return rec;
    }
    // Held by pointer so that SetUp can destroy one app completely before it builds the next
    // within a single test.
    std::unique_ptr<LifecycleApp> t_;
};

// Follows one launch in two halves. The client stays alive until release_clients(), so the
// session, registry and "running" checks cannot race with its exit; after the release the same
// places are checked again for the watcher's cleanup.
TEST_F(Launch, StartsTheClientAndTheWatcherUndoesItAtItsExit) {
    ScopedEnv code("FAKE_CLIENT_EXIT", "3");
    testing::LogCapture log;
    auto r = t().invoke("game_play");
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_EQ(*r, nullptr);

    auto rec = wait_record(0);
    EXPECT_EQ(rec["argv"], nlohmann::json({"--port=4242", "--gameName=brisolde", "--gameRelease=main", "--instanceId=0",
                                           "--hash=" + std::string(game::kLauncherHash), "--canLogin=true"}));
    // The working folder a process reports has its symbolic links resolved, so the expected path
    // is made canonical before the comparison.
    EXPECT_EQ(fs::path(rec["cwd"].get<std::string>()), fs::canonical(t().root() / "app"));
    EXPECT_EQ(game::kLauncherHash.size(), 40u);
    // The pid comes from the client's own record, which ties the registry entry to the process
    // that really started rather than to a number the launcher reported.
    const auto pid = rec["pid"].get<platform::ProcessId>();
    EXPECT_TRUE(t().app.services.game_clients->contains(pid));

    auto sessions = t().app.state->game_sessions->snapshot();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].login, "p1");
    EXPECT_EQ(sessions[0].nickname, "Nia");
    EXPECT_EQ(sessions[0].account_id, 42);
    EXPECT_EQ(sessions[0].channel, "live");
    EXPECT_EQ(sessions[0].language, t().store->snapshot().general.language);
    // The launch itself leaves the session without a game token, even though the user is signed
    // in.
    EXPECT_FALSE(sessions[0].game_token.has_value());
    EXPECT_TRUE(fs::exists(t().root() / "app/config-custom.xml"));
    EXPECT_EQ(t().statuses().back(), nlohmann::json::parse(R"({"state":{"kind":"running","version":"1.0.0","instanceId":0},"progress":null,"manifestOffline":false,"channel":"live"})"));
    EXPECT_EQ(log.with_message("spawning game").size(), 1u);
    EXPECT_EQ(log.with_message("VavurInvoker.swf integrity ok").size(), 1u);

    t().release_clients();
    // The "ready" status is the signal waited for. The log, session, registry and window checks
    // below do not wait again, so they rely on the watcher having done that work before it
    // publishes this status.
    ASSERT_TRUE(eventually([&] { return t().kinds().back() == "ready"; }));
    auto exited = log.with_message("game exited");
    ASSERT_EQ(exited.size(), 1u);
    EXPECT_EQ(exited[0]["fields"]["code"], 3);
    EXPECT_EQ(exited[0]["fields"]["pid"], pid);
    EXPECT_EQ(t().sessions(), 0u);
    EXPECT_FALSE(t().app.services.game_clients->contains(pid));
    auto calls = t().desktop->calls();
    std::vector<std::string> window;
    for (const auto& c : calls)
        if (c.rfind("window_", 0) == 0) window.push_back(c);
    EXPECT_EQ(window, (std::vector<std::string>{"window_show", "window_unminimize", "window_focus"}));
    EXPECT_EQ(t().kinds_since_mark(), (std::vector<std::string>{"running", "ready"}));
}

// The release comes before the start, so the client has nothing to wait for and exits by itself.
// Code 255 would read as -1 if it were taken as a signed byte; the log must hold 255.
TEST_F(Launch, ACrashStatusIsLoggedAsTheShellReportsIt) {
    ScopedEnv code("FAKE_CLIENT_EXIT", "255");
    testing::LogCapture log;
    t().release_clients();
    ASSERT_TRUE(t().invoke("game_play").ok());
    ASSERT_TRUE(eventually([&] { return !log.with_message("game exited").empty(); }));
    EXPECT_EQ(log.with_message("game exited")[0]["fields"]["code"], 255);
}

// One way for PLAY to be turned down: setup breaks a single precondition of a working app, and the
// other fields say what the caller and the disk must show afterwards.
struct Refusal {
    const char* name;
    std::function<void(LifecycleApp&)> setup;
    // An empty string marks the missing executable case, whose message contains the app's root
    // folder. That path differs per app, so the loop builds the text after SetUp.
    std::string reply;        // exact, or the prefix when prefix is set
    bool prefix = false;
    // Tells on which side of the writing of config-custom.xml the refusal falls. The port and the
    // executable are checked after the file is written; the channel lock, the session, the user
    // and the installed manifest are checked before it.
    bool config_written = false;
};

TEST_F(Launch, RefusalsRegisterNothingAndStartNothing) {
    // What an install, a repair or a verification of the channel holds while it runs.
    AsyncLockGuard busy;
    // The busy guard is declared outside the table because the lock taken in a setup must still be
    // held when game_play runs, after that setup has returned.
    const Refusal cases[] = {
        {"an install or verification of the channel runs",
         [&busy](LifecycleApp& a) { busy = a.app.state->channel_install_lock("live")->try_lock(); },
         std::string(game::kBusyNoPlayText)},
        {"session expired",
         [](LifecycleApp& a) {
             // An empty session with no stored refresh credential counts as expired. The next case
             // differs by having such a credential, which changes the answer to "could not
             // verify".
             std::lock_guard lock(a.app.state->session->mutex);
             a.app.state->session->value = AuthSession{};
         },
         "Ta session a expiré. Reconnecte-toi dans le launcher."},
        {"session accessor unreachable",
         [](LifecycleApp& a) {
             {
                 // The inner block lets go of the session mutex before the credential is written.
                 // The user stays in place, so the refusal comes from the missing access token
                 // alone.
                 std::lock_guard lock(a.app.state->session->mutex);
                 a.app.state->session->value.access_token.reset();
             }
             ASSERT_TRUE(a.credentials->write("refresh-1").ok());
         },
         "Impossible de vérifier ta session (", true},
        {"no user",
         [](LifecycleApp& a) {
             // The access token is kept, so the session check passes and the launch stops at the
             // missing user instead.
             std::lock_guard lock(a.app.state->session->mutex);
             a.app.state->session->value.user.reset();
         },
         "play() invoked without a logged-in user"},
        {"no Dovi port", [](LifecycleApp& a) { a.app.state->dovi_port->store(0); }, "Dovi server isn't running yet",
         false, true},
        {"executable missing", [](LifecycleApp& a) { fs::remove(a.root() / "app/Vavur.exe"); }, "", false, true},
        {"never installed", [](LifecycleApp& a) { fs::remove(a.root() / "installed-manifest.json"); },
         "integrity_check called with no installed manifest"},
    };
    for (const auto& c : cases) {
        SetUp();
        // Removed first, so that finding the file afterwards proves this launch wrote it.
        fs::remove(t().root() / "app/config-custom.xml");
        c.setup(t());
        std::string expected = c.reply.empty() ? "game executable not found at " + (t().root() / "app/Vavur.exe").string()
                                               : c.reply;
        auto r = t().invoke("game_play");
        ASSERT_FALSE(r.ok()) << c.name;
        if (c.prefix)
            EXPECT_EQ(r.error().message().rfind(expected, 0), 0u) << c.name << ": " << r.error().message();
        else
            EXPECT_EQ(r.error().message(), expected) << c.name;
        EXPECT_EQ(t().sessions(), 0u) << c.name;
        // These refusals reach the caller as an error reply and publish no status. The second
        // instance refusal in MultiInstanceRule is different: it also publishes an "error" status.
        EXPECT_TRUE(t().kinds_since_mark().empty()) << c.name;
        EXPECT_EQ(fs::exists(t().root() / "app/config-custom.xml"), c.config_written) << c.name;
        EXPECT_TRUE(t().client_record(0).is_null()) << c.name;
        // Lets go of the channel lock before the next SetUp destroys the app whose state it
        // belongs to. The call is made for the cases that took no lock as well.
        busy.release();
    }
}

// Only the channel's own runs keep its client from starting: the other channel's do not, and once the
// run has ended PLAY starts the client.
TEST_F(Launch, OnlyARunOfTheSameChannelKeepsTheClientFromStarting) {
    // The guard must stay in a named variable: a temporary would free the lock at the end of the
    // statement and the launch would go through.
    auto live = t().app.state->channel_install_lock("live")->try_lock();
    ASSERT_FALSE(t().invoke("game_play").ok());
    live.release();
    auto beta = t().app.state->channel_install_lock("beta")->try_lock();
    auto r = t().invoke("game_play");
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_EQ(t().kinds_since_mark().back(), "running");
    EXPECT_FALSE(wait_record(0).is_null());
}

// The file exists, so the executable check passes and the failure comes from the operating system
// at the spawn. That is why "spawning game" is logged although no client runs, and why a session
// has to be taken back.
TEST_F(Launch, AStartTheSystemRefusesRemovesTheSession) {
    testing::write_file(t().root() / "app/Vavur.exe", "not a program");
    testing::LogCapture log;
    auto r = t().invoke("game_play");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "spawn " + (t().root() / "app/Vavur.exe").string());
    EXPECT_EQ(log.with_message("spawning game").size(), 1u);
    EXPECT_EQ(t().sessions(), 0u);
}

// Starts a first client, adds a beta session that has no process, then tries a second live client
// under each value of the variable.
TEST_F(Launch, MultiInstanceRule) {
    struct Case {
        std::optional<std::string> value;
        bool second_allowed;
    };
    // Accepted are "1" and "true" in upper, lower or mixed case. The value is not trimmed, so " 1"
    // is refused just like "yes" or an unset variable.
    const Case cases[] = {
        {"1", true}, {"true", true}, {"TRUE", true}, {"tRuE", true},
        {"yes", false}, {" 1", false}, {"0", false}, {std::nullopt, false},
    };
    for (const auto& c : cases) {
        SetUp();
        ScopedEnv multi("VELMAR_MULTI_INSTANCE", c.value);
        const std::string label = c.value.value_or("<unset>");
        ASSERT_TRUE(t().invoke("game_play").ok()) << label;
        // A beta client never holds the live channel.
        t().app.state->game_sessions->register_session(7, "p2", "B", "fr", "beta");
        auto second = t().invoke("game_play");
        if (c.second_allowed) {
            ASSERT_TRUE(second.ok()) << label << ": " << second.error().full();
            // The first client holds instance 0 and the beta session took 1, so the second live
            // client gets 2. Ids are shared between channels.
            EXPECT_EQ(t().statuses().back()["state"]["instanceId"], 2) << label;
            EXPECT_EQ(wait_record(2)["argv"][3], "--instanceId=2") << label;
        } else {
            ASSERT_FALSE(second.ok()) << label;
            EXPECT_EQ(second.error().message(), game::kSecondInstanceText) << label;
            EXPECT_EQ(second.error().kind(), ErrorKind::refused) << label;
            EXPECT_EQ(t().statuses().back()["state"],
                      nlohmann::json({{"kind", "error"}, {"message", std::string(game::kSecondInstanceText)}}))
                << label;
            // The refused launch adds nothing: the two sessions are the first client's and the
            // beta one.
            EXPECT_EQ(t().sessions(), 2u) << label;
        }
        t().release_clients();
        // The beta session has no process whose exit could remove it, so the count settles at 1
        // and not at 0.
        ASSERT_TRUE(eventually([&] { return t().sessions() == 1u; })) << label;
    }
}

// The settings' exports live in the launcher, not in its process environment: the game client gets
// them in the environment built for its start, and the multi-instance gate reads them.
TEST_F(Launch, TheClientReceivesTheSettingsExports) {
    // The exports outlive the app, in state shared by the whole test process. Clearing them in a
    // destructor also covers an early return from a failed ASSERT, which would otherwise leave
    // multi-instance switched on for later tests.
    struct ForgetExports {
        ~ForgetExports() { detail::forget_inherited_env(); }
    } forget;
    LauncherSettings next = t().store->snapshot();
    next.game.multi_instance = true;
    // Padded with spaces on purpose: the client must receive the trimmed path, as the comparison
    // with the plain root below shows.
    next.game.install_location = "  " + t().root().string() + " ";
    auto saved = t().invoke("settings_save", {{"next", settings_to_json(next)}});
    ASSERT_TRUE(saved.ok()) << saved.error().full();
    EXPECT_EQ(testing::get_env("VELMAR_MULTI_INSTANCE"), std::nullopt);

    ASSERT_TRUE(t().invoke("game_play").ok());
    // No ScopedEnv sets the variable here, so this second start is allowed by the saved setting
    // alone.
    auto second = t().invoke("game_play");
    ASSERT_TRUE(second.ok()) << second.error().full();
    for (std::uint32_t instance : {0u, 1u}) {
        auto rec = wait_record(instance);
        EXPECT_EQ(rec["env"], nlohmann::json({{"VELMAR_MULTI_INSTANCE", "1"},
                                              {"VELMAR_GAME_INSTALL_DIR", t().root().string()}}))
            << instance;
    }
}

TEST_F(Launch, InstanceIdsAreReusedAfterTheirClientExits) {
    ScopedEnv multi("VELMAR_MULTI_INSTANCE", "1");
    ASSERT_TRUE(t().invoke("game_play").ok());
    ASSERT_TRUE(t().invoke("game_play").ok());
    EXPECT_FALSE(wait_record(0).is_null());
    EXPECT_FALSE(wait_record(1).is_null());
    // Ends client 0 while client 1 keeps running, which leaves a gap below an id still in use. The
    // next launch must fill that gap with 0 instead of taking 2.
    t().release_client(0);
    ASSERT_TRUE(eventually([&] { return t().sessions() == 1u; }));
    EXPECT_EQ(t().app.state->game_sessions->snapshot()[0].instance_id, 1);
    // The first client's record is still on disk. Left there, wait_record(0) would return it at
    // once and the check would pass without looking at the new client.
    fs::remove(t().dir.path() / "client.0.json");
    ASSERT_TRUE(t().invoke("game_play").ok());
    EXPECT_EQ(wait_record(0)["argv"][3], "--instanceId=0");
}

// Both threads can reach the second instance check before either client is up, so the check and
// the registration must act as one step. Five rounds give the race several chances to show.
TEST_F(Launch, TwoLaunchesAtOnceStartOneClient) {
    for (int round = 0; round < 5; ++round) {
        SetUp();
        auto a = std::async(std::launch::async, [&] { return t().invoke("game_play"); });
        auto b = std::async(std::launch::async, [&] { return t().invoke("game_play"); });
        auto ra = a.get(), rb = b.get();
        // Differs only when exactly one launch succeeded; two successes and two refusals both fail
        // here.
        EXPECT_NE(ra.ok(), rb.ok()) << "round " << round;
        const auto& refused = ra.ok() ? rb : ra;
        // If both launches succeeded, the line above picks rb, which holds no error. The test
        // keeps error() from being called on a successful result.
        if (!refused.ok()) {
            EXPECT_EQ(refused.error().message(), game::kSecondInstanceText);
        }
        EXPECT_EQ(t().sessions(), 1u);
        t().release_clients();
    }
}

// The damaged file is noticed by its hash, rebuilt through the install pipeline, and only then is
// the client started.
TEST_F(Launch, ADamagedInvokerIsRepairedBeforeTheStart) {
    testing::write_file(t().root() / "app/VavurInvoker.swf", "damaged");
    testing::LogCapture log;
    auto r = t().invoke("game_play");
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_EQ(testing::read_file(t().root() / "app/VavurInvoker.swf"), "invoker swf 1");
    EXPECT_EQ(log.with_message("VavurInvoker.swf hash mismatch — auto-repairing").size(), 1u);
    EXPECT_EQ(log.with_message("VavurInvoker.swf repaired").size(), 1u);
    auto kinds = t().kinds_since_mark();
    // At least three statuses are required because the pipeline may publish more between
    // "downloading" and "ready". ASSERT is needed here, as size() - 2 below would wrap around on a
    // shorter list.
    ASSERT_GE(kinds.size(), 3u);
    EXPECT_EQ(kinds.front(), "downloading");
    EXPECT_EQ(kinds[kinds.size() - 2], "ready");
    EXPECT_EQ(kinds.back(), "running");
    EXPECT_FALSE(wait_record(0).is_null());
}

// The repair behind PLAY fetches again the invoker's cached object when a pipe, a folder or a socket
// stands in its place, whether the invoker is cut into chunks or lies in a bundle.
TEST_F(Launch, TheRepairFetchesAgainAnObjectThatIsNoFile) {
    for (const bool chunked : {false, true}) {
        for (const auto kind : testing::kNotAFile) {
            SCOPED_TRACE(fmt::format("{} at the invoker's {}", testing::not_a_file_name(kind), chunked ? "chunk" : "bundle"));
            SetUp();
            GameBuild build = default_build("1");
            if (chunked) {
                // The default invoker is a few bytes and lies in a bundle. This one has 1,300,000
                // bytes so that it is cut into chunks, and it goes out as a new release, 1.0.1,
                // that is installed over the first.
                build.shared["VavurInvoker.swf"] = testing::pseudo_random_bytes(1'300'000, 5);
                t().publish("1.0.1", build);
                t().install();
            }
            auto installed = game::read_installed_manifest(t().root());
            ASSERT_TRUE(installed.ok() && *installed);
            std::string id;
            for (const auto& blob : (*installed)->blobs)
                for (const auto& d : blob.destinations)
                    if (d.path == "app/VavurInvoker.swf") id = blob.chunks ? blob.chunks->front() : blob.bundle.value_or(ObjectId()).str();
            ASSERT_EQ(id.empty(), false);
            testing::make_not_a_file(game::object_path(t().root(), id), kind);
            // With the invoker gone the launch has to rebuild it, and so has to read the cached
            // object that was just replaced.
            fs::remove(t().root() / "app/VavurInvoker.swf");
            t().clear_events_mark();

            auto r = [&] {
                // Opening a pipe for reading blocks until a writer appears, so a repair that
                // simply opened the object could hang; the watchdog covers the call.
                testing::Watchdog dog("PLAY over an object that is no file");
                return t().invoke("game_play");
            }();
            ASSERT_TRUE(r.ok()) << r.error().full();
            EXPECT_EQ(testing::read_file(t().root() / "app/VavurInvoker.swf"), build.shared["VavurInvoker.swf"]);
            // symlink_status does not follow links, so a link to a regular file would not pass for
            // the object itself.
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(game::object_path(t().root(), id))));
            EXPECT_EQ(t().kinds_since_mark().back(), "running");
            EXPECT_FALSE(wait_record(0).is_null());
            t().release_clients();
        }
    }
}

// The repair behind PLAY replaces a file, a pipe or a socket standing where the object cache's folder or
// the invoker's prefix folder should be.
TEST_F(Launch, TheRepairReplacesWhatStandsInACacheFoldersPlace) {
    for (const bool whole_cache : {true, false}) {
        for (const auto kind : testing::kNotAFolder) {
            SCOPED_TRACE(fmt::format("{} at {}", testing::not_a_folder_name(kind), whole_cache ? "_cas" : "the prefix folder"));
            SetUp();
            auto installed = game::read_installed_manifest(t().root());
            ASSERT_TRUE(installed.ok() && *installed);
            std::string id;
            for (const auto& blob : (*installed)->blobs)
                for (const auto& d : blob.destinations)
                    if (d.path == "app/VavurInvoker.swf") id = blob.bundle.value_or(ObjectId()).str();
            ASSERT_FALSE(id.empty());
            // Either the whole cache folder or just the parent folder of the invoker's bundle is
            // replaced, so the repair has to recreate folders at both levels.
            const fs::path at = whole_cache ? t().root() / "_cas" : game::object_path(t().root(), id).parent_path();
            testing::make_not_a_folder(at, kind);
            fs::remove(t().root() / "app/VavurInvoker.swf");

            auto r = [&] {
                testing::Watchdog dog("PLAY over a cache folder that is no folder");
                return t().invoke("game_play");
            }();
            ASSERT_TRUE(r.ok()) << r.error().full();
            EXPECT_EQ(testing::read_file(t().root() / "app/VavurInvoker.swf"), "invoker swf 1");
            EXPECT_TRUE(fs::is_directory(fs::symlink_status(at)));
            EXPECT_EQ(t().kinds_since_mark().back(), "running");
            EXPECT_FALSE(wait_record(0).is_null());
            t().release_clients();
        }
    }
}

// The repair succeeds as an install but cannot supply a file the release does not contain. The
// launch then checks again and gives up with an error status.
TEST_F(Launch, AReleaseWithoutTheInvokerStaysMismatchedAfterTheRepair) {
    GameBuild build = default_build("1");
    build.shared.erase("VavurInvoker.swf");
    t().publish("1.0.1", build);
    t().install();
    t().clear_events_mark();
    auto r = t().invoke("game_play");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), game::kStillMismatchedText);
    EXPECT_EQ(t().statuses().back()["state"],
              nlohmann::json({{"kind", "error"}, {"message", std::string(game::kStillMismatchedText)}}));
    EXPECT_EQ(t().kinds_since_mark().front(), "downloading") << "the pipeline ran once";
    EXPECT_EQ(t().sessions(), 0u);
}

// With the release withdrawn the repair itself fails, unlike the previous test where it completes.
// Only the start of the message is compared because the rest carries the underlying cause.
TEST_F(Launch, AFailedRepairStartsNothing) {
    testing::write_file(t().root() / "app/VavurInvoker.swf", "damaged");
    t().unpublish();
    auto r = t().invoke("game_play");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message().rfind("auto-repair failed: ", 0), 0u) << r.error().message();
    EXPECT_EQ(t().sessions(), 0u);
    EXPECT_TRUE(t().client_record(0).is_null());
}

}  // namespace
}  // namespace velmar::lifecycle_test
