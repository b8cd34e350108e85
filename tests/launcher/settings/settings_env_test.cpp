#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "launcher/game/launch.hpp"
#include "launcher/game/paths.hpp"
#include "launcher/http/client.hpp"
#include "launcher/platform/environment.hpp"
#include "launcher/settings/store.hpp"
#include "tests/support/foundation_fixtures.hpp"

namespace velmar {
namespace {

using platform::env_value;
using testing::get_env;
using testing::ScopedEnv;

LauncherSettings with(bool multi, std::optional<std::string> location) {
    LauncherSettings s;
    s.game.multi_instance = multi;
    s.game.install_location = std::move(location);
    return s;
}

class SettingsEnvTest : public ::testing::Test {
protected:
    void SetUp() override { detail::forget_inherited_env(); }
    void TearDown() override { detail::forget_inherited_env(); }
};

TEST_F(SettingsEnvTest, ExportsAndTrims) {
    ScopedEnv a("VELMAR_MULTI_INSTANCE", std::nullopt), b("VELMAR_GAME_INSTALL_DIR", std::nullopt);
    export_settings_env(with(true, "  /games/vavur \t"));
    EXPECT_EQ(env_value("VELMAR_MULTI_INSTANCE"), "1");
    EXPECT_EQ(env_value("VELMAR_GAME_INSTALL_DIR"), "/games/vavur");
    // The launcher's readers see them; the process environment stays as it was inherited.
    EXPECT_TRUE(game::multi_instance_enabled());
    EXPECT_EQ(game::install_root(game::Channel::Live).value_or({}), "/games/vavur");
    EXPECT_EQ(get_env("VELMAR_MULTI_INSTANCE"), std::nullopt);
    EXPECT_EQ(get_env("VELMAR_GAME_INSTALL_DIR"), std::nullopt);
}

// Turning a setting off, or clearing the location, exports nothing: a variable keeps the value it had,
// whether inherited or set by an earlier export, until the process ends.
TEST_F(SettingsEnvTest, ExportedValuesAreNeverRemoved) {
    struct Case {
        const char* name;
        std::optional<std::string> inherited_multi, inherited_dir;
        std::optional<LauncherSettings> first;  // an export before the one that turns the settings off
        std::optional<std::string> multi, dir;   // what the launcher reads afterwards
    } cases[] = {
        {"unset, exported, then turned off", std::nullopt, std::nullopt, with(true, "/one"), "1", "/one"},
        {"inherited, exported, then cleared", "0", "/inherited", with(true, "/chosen"), "1", "/chosen"},
        {"inherited, never exported", "0", "/inherited", std::nullopt, "0", "/inherited"},
        {"unset, never exported", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        detail::forget_inherited_env();
        ScopedEnv a("VELMAR_MULTI_INSTANCE", c.inherited_multi), b("VELMAR_GAME_INSTALL_DIR", c.inherited_dir);
        if (c.first) export_settings_env(*c.first);
        for (auto off : {with(false, std::nullopt), with(false, ""), with(false, " \t ")}) {
            export_settings_env(off);
            EXPECT_EQ(env_value("VELMAR_MULTI_INSTANCE"), c.multi) << c.name;
            EXPECT_EQ(env_value("VELMAR_GAME_INSTALL_DIR"), c.dir) << c.name;
        }
        // The process environment itself is never written.
        EXPECT_EQ(get_env("VELMAR_GAME_INSTALL_DIR"), c.inherited_dir) << c.name;
    }
    // A later export with values still replaces the earlier ones.
    detail::forget_inherited_env();
    ScopedEnv a("VELMAR_MULTI_INSTANCE", std::nullopt), b("VELMAR_GAME_INSTALL_DIR", std::nullopt);
    export_settings_env(with(true, "/one"));
    export_settings_env(with(false, "/two"));
    EXPECT_EQ(env_value("VELMAR_MULTI_INSTANCE"), "1");
    EXPECT_EQ(env_value("VELMAR_GAME_INSTALL_DIR"), "/two");
}

TEST_F(SettingsEnvTest, ChildEnvironmentCarriesTheExportsOverTheInheritedValues) {
    ScopedEnv a("VELMAR_MULTI_INSTANCE", "0"), b("VELMAR_GAME_INSTALL_DIR", std::nullopt);
    ScopedEnv other("VELMAR_ENV_TEST_OTHER", "kept=as is");
    export_settings_env(with(true, "/chosen"));
    std::vector<std::string> multi, dir, kept;
    for (const auto& e : platform::child_environment()) {
        if (e.rfind("VELMAR_MULTI_INSTANCE=", 0) == 0) multi.push_back(e);
        if (e.rfind("VELMAR_GAME_INSTALL_DIR=", 0) == 0) dir.push_back(e);
        if (e.rfind("VELMAR_ENV_TEST_OTHER=", 0) == 0) kept.push_back(e);
    }
    EXPECT_EQ(multi, std::vector<std::string>{"VELMAR_MULTI_INSTANCE=1"});
    EXPECT_EQ(dir, std::vector<std::string>{"VELMAR_GAME_INSTALL_DIR=/chosen"});
    EXPECT_EQ(kept, std::vector<std::string>{"VELMAR_ENV_TEST_OTHER=kept=as is"});
}

// Saves flip the exports while worker threads read them through the launcher's readers, as game
// status, install and play tasks do. Run under the sanitized build this shows any unguarded access.
TEST_F(SettingsEnvTest, ExportsWhileThreadsReadStayWhole) {
    ScopedEnv a("VELMAR_MULTI_INSTANCE", std::nullopt), b("VELMAR_GAME_INSTALL_DIR", "/inherited");
    ScopedEnv site("VELMAR_WEBSITE_BASE", "http://127.0.0.1:9");
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0}, reads{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i)
        readers.emplace_back([&] {
            while (!stop.load()) {
                auto root = game::install_root(game::Channel::Live);
                (void)game::multi_instance_enabled();
                auto child = platform::child_environment();
                if (!root.ok() || (*root != "/inherited" && *root != "/a/b/c/chosen-folder")) ++bad;
                if (http::website_base() != "http://127.0.0.1:9") ++bad;
                if (child.empty()) ++bad;
                ++reads;
            }
        });
    for (int i = 0; i < 600; ++i) {
        export_settings_env(with(i % 2 == 0, i % 3 == 0 ? std::optional<std::string>(" /a/b/c/chosen-folder ") : std::nullopt));
        if (i % 100 == 0) std::this_thread::yield();
    }
    while (reads.load() < 100) std::this_thread::yield();
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(get_env("VELMAR_MULTI_INSTANCE"), std::nullopt);
    EXPECT_EQ(get_env("VELMAR_GAME_INSTALL_DIR"), "/inherited");
}

}  // namespace
}  // namespace velmar
