/*
 * Runs the platform helpers against a controlled environment and checks the languages, folders and
 * autostart entry they derive from it. Each test sets its variables through scoped guards before
 * it calls a helper, because those variables are the helper's input. The autostart test also
 * points the config folder at a temporary one, so the desktop entry is written, read back and
 * removed there.
 */
#include <gtest/gtest.h>

#include "launcher/platform/autostart.hpp"
#include "launcher/platform/folders.hpp"
#include "launcher/platform/locale.hpp"
#include "tests/support/foundation_fixtures.hpp"

namespace velmar {
namespace {

using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using Langs = std::vector<std::string>;

TEST(PreferredUiLanguages, FromLanguageThenMessagesLocale) {
    struct Case {
        std::optional<std::string> language, lc_all, lc_messages, lang;
        Langs expected;
    };
    // The first row splits LANGUAGE at its colons, drops the empty part and adds the locale from
    // LANG last. Otherwise LC_ALL, LC_MESSAGES and LANG are tried in that order, an empty value
    // counting as unset. Encoding suffixes stay, while C and POSIX name no language and give
    // nothing.
    const Case cases[] = {
        {"de_DE:en_GB::fr", std::nullopt, std::nullopt, "es_ES.UTF-8", {"de_DE", "en_GB", "fr", "es_ES.UTF-8"}},
        {std::nullopt, "en_US.UTF-8", "es_ES", "fr_FR", {"en_US.UTF-8"}},
        {std::nullopt, "", "es_ES", "fr_FR", {"es_ES"}},
        {std::nullopt, std::nullopt, std::nullopt, "fr_FR@euro", {"fr_FR@euro"}},
        {"", std::nullopt, std::nullopt, "C.UTF-8", {}},
        {"C", "POSIX", std::nullopt, std::nullopt, {}},
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        ScopedEnv a("LANGUAGE", c.language), b("LC_ALL", c.lc_all), d("LC_MESSAGES", c.lc_messages), e("LANG", c.lang);
        EXPECT_EQ(platform::preferred_ui_languages(), c.expected) << c.language.value_or("-");
    }
}

TEST(Folders, WindowsVariablesWinOverXdg) {
    ScopedEnv a("APPDATA", "/r"), b("LOCALAPPDATA", "/l"), c("XDG_CONFIG_HOME", "/xc"), d("XDG_DATA_HOME", "/xd");
    EXPECT_EQ(*platform::roaming_data_dir(), "/r");
    EXPECT_EQ(*platform::local_data_dir(), "/l");
    ScopedEnv e("APPDATA", std::nullopt), f("LOCALAPPDATA", std::nullopt);
    EXPECT_EQ(*platform::roaming_data_dir(), "/xc");
    EXPECT_EQ(*platform::local_data_dir(), "/xd");
    // A relative XDG_DATA_HOME is ignored, so both folders fall back to their places below HOME.
    ScopedEnv g("XDG_CONFIG_HOME", std::nullopt), h("XDG_DATA_HOME", "relative"), i("HOME", "/home/u");
    EXPECT_EQ(*platform::roaming_data_dir(), "/home/u/.config");
    EXPECT_EQ(*platform::local_data_dir(), "/home/u/.local/share");
}

TEST(XdgAutostart, EnableQueryDisable) {
    TempDir dir;
    ScopedEnv xdg("XDG_CONFIG_HOME", dir.path().string());
    auto entry = dir / "autostart/com.velmar.launcher.desktop";
    auto a = platform::make_xdg_autostart("com.velmar.launcher", "Nerith", "/opt/my launcher/run$1");
    EXPECT_EQ(*platform::autostart_dir(), dir / "autostart");
    ASSERT_TRUE(a->is_enabled().ok());
    EXPECT_FALSE(*a->is_enabled());
    ASSERT_TRUE(a->enable().ok());
    EXPECT_TRUE(*a->is_enabled());
    const std::string text = read_file(entry);
    EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u);
    EXPECT_NE(text.find("Type=Application\n"), std::string::npos);
    EXPECT_NE(text.find("Name=Nerith\n"), std::string::npos);
    // The file holds two backslashes before the dollar sign: one quotes it inside the Exec
    // argument, the other escapes that backslash in the desktop file's string value.
    EXPECT_NE(text.find("Exec=\"/opt/my launcher/run\\\\$1\"\n"), std::string::npos) << text;
    ASSERT_TRUE(a->enable().ok());  // again: still one entry
    ASSERT_TRUE(a->disable().ok());
    EXPECT_FALSE(std::filesystem::exists(entry));
    EXPECT_FALSE(*a->is_enabled());
    EXPECT_TRUE(a->disable().ok());  // already off
    // An entry the desktop marks hidden counts as off.
    testing::write_file(entry, "[Desktop Entry]\nHidden=true\n");
    EXPECT_FALSE(*a->is_enabled());
}

}  // namespace
}  // namespace velmar
