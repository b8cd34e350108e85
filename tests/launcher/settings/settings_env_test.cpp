#include <gtest/gtest.h>

#include "launcher/settings/store.hpp"
#include "tests/support/foundation_fixtures.hpp"

namespace velmar {
namespace {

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
    EXPECT_EQ(get_env("VELMAR_MULTI_INSTANCE"), "1");
    EXPECT_EQ(get_env("VELMAR_GAME_INSTALL_DIR"), "/games/vavur");
}

TEST_F(SettingsEnvTest, TurnedOffSettingsRestoreTheInheritedValues) {
    // Unset before the launcher ran: turning the settings off unsets them again.
    {
        ScopedEnv a("VELMAR_MULTI_INSTANCE", std::nullopt), b("VELMAR_GAME_INSTALL_DIR", std::nullopt);
        export_settings_env(with(true, "/one"));
        export_settings_env(with(false, "   "));
        EXPECT_EQ(get_env("VELMAR_MULTI_INSTANCE"), std::nullopt);
        EXPECT_EQ(get_env("VELMAR_GAME_INSTALL_DIR"), std::nullopt);
        export_settings_env(with(true, "/two"));
        export_settings_env(with(false, std::nullopt));
        EXPECT_EQ(get_env("VELMAR_MULTI_INSTANCE"), std::nullopt);
        EXPECT_EQ(get_env("VELMAR_GAME_INSTALL_DIR"), std::nullopt);
    }
    detail::forget_inherited_env();
    // Inherited (say from .env): they come back to those values, not to the last export.
    {
        ScopedEnv a("VELMAR_MULTI_INSTANCE", "0"), b("VELMAR_GAME_INSTALL_DIR", "/inherited");
        export_settings_env(with(false, std::nullopt));
        EXPECT_EQ(get_env("VELMAR_MULTI_INSTANCE"), "0");
        EXPECT_EQ(get_env("VELMAR_GAME_INSTALL_DIR"), "/inherited");
        export_settings_env(with(true, "/chosen"));
        EXPECT_EQ(get_env("VELMAR_MULTI_INSTANCE"), "1");
        EXPECT_EQ(get_env("VELMAR_GAME_INSTALL_DIR"), "/chosen");
        export_settings_env(with(false, ""));
        EXPECT_EQ(get_env("VELMAR_MULTI_INSTANCE"), "0");
        EXPECT_EQ(get_env("VELMAR_GAME_INSTALL_DIR"), "/inherited");
    }
}

}  // namespace
}  // namespace velmar
