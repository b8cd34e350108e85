/*
 * Runs the settings commands in-process through the registered command table, with a recording
 * desktop and a fake login service standing in for the system. The fixture gives every test its
 * own temporary folder, a store whose file lies under it, and pinned environment variables. A
 * saved document travels from the JSON arguments into the store and its file, then out to the
 * launcher's environment values, the login service, the language file and one event, and the tests
 * look at those ends. Two tests skip the table and call apply_system_settings directly to watch
 * the system side alone.
 */
#include <gtest/gtest.h>

#include "launcher/command_set/all_commands.hpp"
#include "launcher/dispatch/command_table.hpp"
#include "launcher/general/settings_commands.hpp"
#include "launcher/harness/recording_desktop.hpp"
#include "launcher/platform/autostart.hpp"
#include "launcher/platform/environment.hpp"
#include "launcher/settings/store.hpp"
#include "launcher/state/app_state.hpp"
#include "tests/support/app_fixtures.hpp"
#include "tests/support/foundation_fixtures.hpp"

namespace velmar {
namespace {

using nlohmann::json;
using harness::RecordingDesktop;
using testing::get_env;
using testing::LogCapture;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;

// An in-memory login service whose query and change calls can be made to fail separately, so a
// test can tell a failed lookup from a refused change.
class FakeLaunchAtLogin : public platform::LaunchAtLogin {
public:
    Result<bool> is_enabled() override {
        if (query_fails) return Error("no service");
        return enabled;
    }
    Status enable() override {
        // Counted before the failure check, so a refused attempt shows up in changes while enabled
        // keeps its old value.
        ++changes;
        if (change_fails) return Error("denied");
        enabled = true;
        return {};
    }
    Status disable() override {
        ++changes;
        if (change_fails) return Error("denied");
        enabled = false;
        return {};
    }
    bool enabled = false, query_fails = false, change_fails = false;
    int changes = 0;
};

class SettingsCommandsTest : public ::testing::Test {
protected:
    SettingsCommandsTest() {
        // Exported values outlive a single App, so they are dropped here and again in the
        // destructor; otherwise one test's saved settings would show up in the next. The ScopedEnv
        // members are already in force at this point, because members are initialised before the
        // constructor body runs.
        detail::forget_inherited_env();
        register_all_commands(table_);
        // The cfg folder is not created here. A save has to make it, which is what
        // FailedSaveRepliesWithTheErrorAndNothingElse relies on to provoke a failure.
        store_ = std::make_shared<SettingsStore>(dir_ / "cfg/launcher-settings.json", LauncherSettings{});
        app_.state = std::make_shared<AppState>(store_);
        app_.desktop = desktop_;
        app_.launch_at_login = autostart_;
    }
    // The body runs before the members are destroyed, so the exported values go while the
    // temporary folder and the pinned variables still exist.
    ~SettingsCommandsTest() override { detail::forget_inherited_env(); }

    CommandResult call(const std::string& name, json args = json::object()) {
        return testing::invoke_command(table_, app_, name, std::move(args));
    }

    // The language is pinned to English here because settings_reset is expected to give "en" and
    // an enUS language file. LC_ALL is removed so that the machine's own locale cannot interfere.
    ScopedEnv language_{"LANGUAGE", "en_GB"}, lc_all_{"LC_ALL", std::nullopt};
    ScopedEnv multi_{"VELMAR_MULTI_INSTANCE", std::nullopt};
    // Must stay above install_, whose initialiser uses dir_: members are built in declaration
    // order and destroyed in reverse.
    TempDir dir_;
    ScopedEnv install_{"VELMAR_GAME_INSTALL_DIR", (dir_ / "live").string()};
    CommandTable table_;
    std::shared_ptr<SettingsStore> store_;
    std::shared_ptr<RecordingDesktop> desktop_ = std::make_shared<RecordingDesktop>();
    std::shared_ptr<FakeLaunchAtLogin> autostart_ = std::make_shared<FakeLaunchAtLogin>();
    App app_;
};

TEST_F(SettingsCommandsTest, RegisteredCommandsRunOnTheEventLoop) {
    for (const char* name : {"settings_get", "settings_save", "settings_reset", "web_base_url"})
        EXPECT_EQ(table_.runs_on(name), CommandTable::RunsOn::EventLoop) << name;
}

TEST_F(SettingsCommandsTest, SaveStoresAppliesAndAnnounces) {
    LauncherSettings next;
    // Version 7 is sent on purpose. The save answers and stores version 1, so next is corrected
    // below before it is used as the expected value.
    next.schema_version = 7;
    next.general.language = "es";
    next.general.start_with_system = true;
    next.game.multi_instance = true;
    // The surrounding spaces are kept in the stored document but trimmed on export: the snapshot
    // must still equal next with its spaces, while VELMAR_GAME_INSTALL_DIR must be the bare path.
    next.game.install_location = "  " + (dir_ / "chosen").string() + " ";
    LogCapture log;
    auto r = call("settings_save", {{"next", settings_to_json(next)}});
    ASSERT_TRUE(r.ok()) << r.error().message();
    next.schema_version = 1;
    EXPECT_EQ(r->dump(), serialize_settings(next));
    EXPECT_EQ(store_->snapshot(), next);
    EXPECT_EQ(read_file(store_->path()), serialize_settings_pretty(next));
    EXPECT_EQ(platform::env_value("VELMAR_MULTI_INSTANCE"), "1");
    EXPECT_EQ(platform::env_value("VELMAR_GAME_INSTALL_DIR"), (dir_ / "chosen").string());
    // Exported for the launcher and its children only: the process environment is never written.
    EXPECT_EQ(get_env("VELMAR_MULTI_INSTANCE"), std::nullopt);
    // The two lookups disagree by design: platform::env_value sees the exported "chosen" folder,
    // while the real process variable still holds "live" from the fixture.
    EXPECT_EQ(get_env("VELMAR_GAME_INSTALL_DIR"), (dir_ / "live").string());
    EXPECT_TRUE(autostart_->enabled);
    // The language file goes into the live root now in force: the exported install folder.
    EXPECT_NE(read_file(dir_ / "chosen/app/config-custom.xml").find(">esES<"), std::string::npos);
    auto events = desktop_->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "launcher://settings-changed");
    EXPECT_EQ(events[0].payload.dump(), serialize_settings(next));
    EXPECT_EQ(log.with_message("settings saved").size(), 1u);
    EXPECT_EQ(log.with_message("autostart updated").at(0)["fields"]["start_with_system"], true);
    EXPECT_EQ(call("settings_get")->dump(), serialize_settings(next));
}

TEST_F(SettingsCommandsTest, ResetSavesTheDefaults) {
    LauncherSettings changed;
    changed.general.theme = "light";
    // Saving straight to the store records no desktop event, so the single event counted below
    // comes from the reset.
    ASSERT_TRUE(save_settings(*store_, changed).ok());
    LogCapture log;
    auto r = call("settings_reset", json::parse("[1]"));  // a payload it does not read
    ASSERT_TRUE(r.ok()) << r.error().message();
    LauncherSettings defaults;
    // Follows from LANGUAGE=en_GB in the fixture; the same choice decides the enUS marker looked
    // for in the language file.
    defaults.general.language = "en";
    EXPECT_EQ(r->dump(), serialize_settings(defaults));
    EXPECT_EQ(store_->snapshot(), defaults);
    ASSERT_EQ(desktop_->events().size(), 1u);
    EXPECT_EQ(desktop_->events()[0].payload.dump(), serialize_settings(defaults));
    EXPECT_EQ(log.with_message("settings reset to defaults").size(), 1u);
    EXPECT_NE(read_file(dir_ / "live/app/config-custom.xml").find(">enUS<"), std::string::npos);
}

TEST_F(SettingsCommandsTest, RefusedArgumentChangesNothing) {
    json next = settings_to_json(LauncherSettings{});
    // Removes one nested field, so the first case fails inside the document. The other two fail
    // earlier, on an absent next key and on a null value, and each has its own message.
    next["game"].erase("launchArgs");
    const struct {
        json args;
        const char* err;
    } cases[] = {
        {{{"next", next}}, "invalid args `next` for command `settings_save`: missing field `launchArgs`"},
        {json::object(), "invalid args `next` for command `settings_save`: command settings_save missing required key next"},
        {{{"next", nullptr}}, "invalid args `next` for command `settings_save`: invalid type: null, expected struct LauncherSettings"},
    };
    for (const auto& c : cases) {
        auto r = call("settings_save", c.args);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), c.err);
    }
    // The file was never there before, so its absence shows that no refused call reached the
    // write.
    EXPECT_FALSE(std::filesystem::exists(store_->path()));
    EXPECT_TRUE(desktop_->events().empty());
    EXPECT_EQ(store_->snapshot(), LauncherSettings{});
}

TEST_F(SettingsCommandsTest, FailedSaveRepliesWithTheErrorAndNothingElse) {
    // A regular file named cfg stops the store from creating its parent folder, so the write fails
    // with an operating system error.
    testing::write_file(dir_ / "cfg", "a file where the folder should be");
    LauncherSettings next;
    next.game.multi_instance = true;
    next.general.start_with_system = true;
    LogCapture log;
    auto r = call("settings_save", {{"next", settings_to_json(next)}});
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find("(os error"), std::string::npos) << r.error().message();
    EXPECT_TRUE(desktop_->events().empty());
    // Export, autostart and the event depend on a successful write. If they ran first, the system
    // would follow settings that were never stored.
    EXPECT_EQ(platform::env_value("VELMAR_MULTI_INSTANCE"), std::nullopt);
    EXPECT_FALSE(autostart_->enabled);
    EXPECT_TRUE(log.with_message("settings saved").empty());
    EXPECT_EQ(call("settings_get")->dump(), serialize_settings(LauncherSettings{}));
}

TEST_F(SettingsCommandsTest, LaunchAtLoginChangesOnlyWhenItDiffers) {
    LauncherSettings s;
    LogCapture log;
    apply_system_settings(app_, s);  // off and off: no call, no line
    EXPECT_EQ(autostart_->changes, 0);
    EXPECT_TRUE(log.with_message("autostart updated").empty());
    // The language file is written on each apply, even when the login setting needs no change.
    EXPECT_EQ(log.with_message("config-custom.xml written").size(), 1u);

    autostart_->change_fails = true;
    s.general.start_with_system = true;
    // Wanted on, currently off: one enable attempt is made and refused. The failure is only
    // logged, and the language file is still written, bringing its count to 2.
    apply_system_settings(app_, s);
    EXPECT_EQ(autostart_->changes, 1);
    auto warn = log.with_message("autostart update failed");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0]["fields"]["error"], "denied");
    EXPECT_EQ(log.with_message("config-custom.xml written").size(), 2u);  // written anyway

    autostart_->change_fails = false;
    autostart_->query_fails = true;  // counts as not enabled
    // The refused attempt left enabled false, and the failed query is read as false too, so enable
    // is called again and changes goes from 1 to 2.
    apply_system_settings(app_, s);
    EXPECT_EQ(autostart_->changes, 2);
    EXPECT_TRUE(autostart_->enabled);
}

TEST_F(SettingsCommandsTest, LanguageFileFailureIsLogged) {
    // Occupies the path of the app folder with a file, so config-custom.xml cannot be created
    // beneath it. The call returns no status; the log line is where the failure can be seen.
    testing::write_file(dir_ / "live/app", "not a folder");
    LogCapture log;
    apply_system_settings(app_, LauncherSettings{});
    auto warn = log.with_message("config-custom.xml write failed");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0]["level"], "WARN");
    EXPECT_EQ(warn[0]["fields"]["target"], "settings");
}

// The live root's game folder a link leading out of it: the save holds, and the language file is not
// written there, as the installer writes nothing through that link.
TEST_F(SettingsCommandsTest, TheLanguageFileIsNeverWrittenThroughALinkLeadingOutOfTheRoot) {
    // create_symlink does not create parent folders, so live must exist before the link is placed
    // in it.
    std::filesystem::create_directories(dir_ / "live");
    std::filesystem::create_directories(dir_ / "elsewhere");
    std::filesystem::create_symlink(dir_ / "elsewhere", dir_ / "live/app");
    LauncherSettings next;
    next.general.language = "es";
    LogCapture log;
    auto r = call("settings_save", {{"next", settings_to_json(next)}});
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(store_->snapshot().general.language, "es");
    EXPECT_TRUE(std::filesystem::is_empty(dir_ / "elsewhere"));
    auto warn = log.with_message("config-custom.xml write failed");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0]["fields"]["error"],
              (dir_ / "live/app").string() + " is a link that leads outside the install root; nothing is written through it");
}

TEST_F(SettingsCommandsTest, WebBaseUrlFollowsTheEnvironment) {
    {
        ScopedEnv base("VELMAR_WEBSITE_BASE", "http://127.0.0.1:9/site//");
        EXPECT_EQ(*call("web_base_url"), "http://127.0.0.1:9/site//");
        // A raw bytes payload is accepted as well, since the command reads no arguments.
        EXPECT_EQ(*testing::invoke_command(table_, app_, "web_base_url", CommandPayload::from_bytes("x")),
                  "http://127.0.0.1:9/site//");
    }
    // The same table and app are used after the first variable has gone out of scope, so the
    // command has to read the environment at every call instead of keeping an earlier value.
    ScopedEnv empty("VELMAR_WEBSITE_BASE", "");
    EXPECT_EQ(*call("web_base_url"), "");
}

}  // namespace
}  // namespace velmar
