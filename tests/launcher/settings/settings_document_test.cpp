/*
 * Pins down the JSON form of the launcher settings in both directions: the exact text written, and
 * which documents are accepted or refused with which message. Default settings are serialized, or
 * turned into a JSON document that a test alters, and then go through settings_from_json. The
 * default language is tested apart, as it comes from the environment and not from a document. The
 * last test covers the number formatting that the refusal messages also show.
 */
#include <gtest/gtest.h>

#include "common/json_messages.hpp"
#include "launcher/settings/settings.hpp"
#include "tests/support/foundation_fixtures.hpp"

namespace velmar {
namespace {

using nlohmann::json;
using testing::ScopedEnv;

// Compared byte for byte, so the order of the keys, the absence of spaces and the null for an
// unset install location are all part of the expected form.
const char* kDefaultFr =
    R"({"schemaVersion":1,"general":{"language":"fr","theme":"dark","startWithSystem":false,"minimizeToTray":false,)"
    R"("minimizeOnGameStart":true,"hardwareAcceleration":true,"voteReminder":true},"game":{"installLocation":null,)"
    R"("launchArgs":"","multiInstance":false,"autoConnect":"characterSelection"},"updates":{"autoUpdateGame":true,)"
    R"("channel":"stable"},"network":{"bandwidthMbps":0,"proxyMode":"auto","proxyHost":"","proxyPort":0,"proxyUser":""},)"
    R"("logs":{"showDebug":false,"followTail":true}})";

TEST(SettingsDocument, DefaultDocumentCompactForm) {
    LauncherSettings s;  // language "fr"
    EXPECT_EQ(serialize_settings(s), kDefaultFr);
}

TEST(SettingsDocument, LanguageFromPreferredTag) {
    // Only the part before the first separator counts, whatever its case: "EN_us" gives "en" and
    // "es-419" gives "es". It must match as a whole, so "eng" and "english" are not English. Every
    // other tag, the empty one included, falls back to "fr".
    const std::pair<const char*, const char*> cases[] = {
        {"de-DE", "fr"}, {"en-GB", "en"}, {"EN_us", "en"}, {"es-419", "es"}, {"english", "fr"},
        {"", "fr"},      {"fr-FR", "fr"}, {"en.UTF-8", "en"}, {"ES", "es"},   {"eng", "fr"},
    };
    for (auto [tag, lang] : cases) EXPECT_EQ(language_from_ui_tag(tag), lang) << tag;
}

TEST(SettingsDocument, DefaultLanguageFollowsFirstPreferredLanguage) {
    struct Case {
        std::optional<std::string> language, lc_all, lc_messages, lang;
        const char* expected;
    };
    // Only the first preferred language decides. In the first row de_DE is unsupported and gives
    // "fr" at once, although en_US comes later in the list.
    const Case cases[] = {
        {"de_DE", std::nullopt, std::nullopt, "en_US.UTF-8", "fr"},   // LANGUAGE comes first
        {"es_ES:en_GB", std::nullopt, std::nullopt, std::nullopt, "es"},
        {std::nullopt, "en_GB.UTF-8", std::nullopt, "es_ES.UTF-8", "en"},  // LC_ALL overrides LANG
        {std::nullopt, std::nullopt, "es_MX", "en_US", "es"},
        {std::nullopt, std::nullopt, std::nullopt, "en_US.UTF-8", "en"},
        {std::nullopt, std::nullopt, std::nullopt, "C.UTF-8", "fr"},   // no language at all
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "fr"},
    };
    // The environment has to be read at each call: a default cached from the first row would fail
    // the rows that expect another language.
    for (const auto& c : cases) {
        ScopedEnv a("LANGUAGE", c.language), b("LC_ALL", c.lc_all), d("LC_MESSAGES", c.lc_messages), e("LANG", c.lang);
        EXPECT_EQ(default_general().language, c.expected) << c.language.value_or("-") << " " << c.lang.value_or("-");
        EXPECT_EQ(default_settings().general.language, c.expected);
    }
}

TEST(SettingsDocument, RoundTripAndEscaping) {
    LauncherSettings s;
    // A schema version other than the default must survive the round trip unchanged.
    s.schema_version = 7;
    s.general.language = "en";
    s.general.theme = "a\"b\\c\n\x01 é";
    s.game.install_location = "/games/vavur";
    // The port and the bandwidth below are the largest values of 16 and 32 unsigned bits, so a
    // narrower or signed type on the way would change them.
    s.network.proxy_port = 65535;
    s.network.bandwidth_mbps = 4294967295u;
    auto text = serialize_settings(s);
    EXPECT_NE(text.find(R"("theme":"a\"b\\c\n\u0001 é")"), std::string::npos) << text;
    auto back = settings_from_json(json::parse(text));
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, s);
    // The first 24 characters show the two-space indent and the space after the colon. The next
    // check shows that no newline follows the closing brace.
    EXPECT_EQ(serialize_settings_pretty(LauncherSettings{}).substr(0, 24), "{\n  \"schemaVersion\": 1,\n");
    EXPECT_EQ(serialize_settings_pretty(LauncherSettings{}).back(), '}');
}

// A default document with one section replaced by the given JSON text.
json with_section(const char* section, const char* value) {
    // The other sections stay valid, so a decoding error can only come from the one replaced.
    json doc = settings_to_json(LauncherSettings{});
    doc[section] = json::parse(value);
    return doc;
}

TEST(SettingsDocument, DecodeFailureMessages) {
    struct Case {
        const char* section;  // nullptr: value is the whole document
        const char* value;
        const char* message;
    };
    // Several rows hold more than one fault to fix which is reported. The text "10" for the
    // bandwidth wins over the number given as proxyMode, and port 70000 wins over the absent
    // proxyUser. Numbers must be integers in form as well as in value, so 1e3 is refused.
    // 4294967296 is one past the 32-bit range and still reads as an integer, while
    // 18446744073709551616 is one past 64 bits, so the parser makes it a floating point number and
    // the message shows it rounded.
    const Case cases[] = {
        {"game", R"({"multiInstance":false,"autoConnect":"x"})", "missing field `launchArgs`"},
        {"general", R"({"language":"fr","startWithSystem":false,"minimizeToTray":false,"minimizeOnGameStart":true,"voteReminder":true})",
         "missing field `theme`"},
        {"network", R"({"bandwidthMbps":"10","proxyMode":5,"proxyHost":"","proxyPort":0,"proxyUser":""})",
         "invalid type: string \"10\", expected u32"},
        {"network", R"({"bandwidthMbps":0,"proxyMode":"auto","proxyHost":"","proxyPort":70000})",
         "invalid value: integer `70000`, expected u16"},
        {"network", R"({"bandwidthMbps":0,"proxyMode":"auto","proxyHost":"","proxyPort":-1,"proxyUser":""})",
         "invalid value: integer `-1`, expected u16"},
        {"network", R"({"bandwidthMbps":0,"proxyMode":"auto","proxyHost":"","proxyPort":8080.5,"proxyUser":""})",
         "invalid type: floating point `8080.5`, expected u16"},
        {"network", R"({"bandwidthMbps":0,"proxyMode":"auto","proxyHost":"","proxyPort":"8080","proxyUser":""})",
         "invalid type: string \"8080\", expected u16"},
        {"network", R"({"bandwidthMbps":1e3,"proxyMode":"auto","proxyHost":"","proxyPort":0,"proxyUser":""})",
         "invalid type: floating point `1000.0`, expected u32"},
        {"network", R"({"bandwidthMbps":4294967296,"proxyMode":"auto","proxyHost":"","proxyPort":0,"proxyUser":""})",
         "invalid value: integer `4294967296`, expected u32"},
        {"network", R"({"bandwidthMbps":18446744073709551616,"proxyMode":"auto","proxyHost":"","proxyPort":0,"proxyUser":""})",
         "invalid type: floating point `18446744073709552000.0`, expected u32"},
        {"general", "null", "invalid type: null, expected struct General"},
        {"general", R"({"language":"fr","Theme":"dark","startWithSystem":false,"minimizeToTray":false,"minimizeOnGameStart":true,"hardwareAcceleration":true,"voteReminder":true})",
         "missing field `theme`"},
        {"general", R"({"language":"fr","theme":"dark","startWithSystem":"yes","minimizeToTray":false,"minimizeOnGameStart":true,"hardwareAcceleration":true,"voteReminder":true})",
         "invalid type: string \"yes\", expected a boolean"},
        {"general", R"({"language":5,"theme":"dark","startWithSystem":false,"minimizeToTray":false,"minimizeOnGameStart":true,"hardwareAcceleration":true,"voteReminder":true})",
         "invalid type: integer `5`, expected a string"},
        {"game", R"({"installLocation":true,"launchArgs":"","multiInstance":false,"autoConnect":"x"})",
         "invalid type: boolean `true`, expected a string"},
        {"updates", R"({"autoUpdateGame":[1],"channel":"stable"})", "invalid type: sequence, expected a boolean"},
        {"updates", R"({"autoUpdateGame":true,"channel":{}})", "invalid type: map, expected a string"},
        {"logs", "[true]", "invalid length 1, expected struct LogsCfg with 2 elements"},
        {"logs", "[true,false,true]", "invalid length 3, expected fewer elements in array"},
        {"logs", "[true,1]", "invalid type: integer `1`, expected a boolean"},
        {"logs", "\"x\"", "invalid type: string \"x\", expected struct LogsCfg"},
        {"game", R"(["/x",""])", "invalid length 2, expected struct Game with 4 elements"},
        {nullptr, "5", "invalid type: integer `5`, expected struct LauncherSettings"},
        {nullptr, "[1]", "invalid length 1, expected struct LauncherSettings with 6 elements"},
        {nullptr, R"({"schemaVersion":1})", "missing field `general`"},
    };
    for (const auto& c : cases) {
        // A section's value is placed in a default document, while a null section makes the value
        // the whole document.
        json value = c.section ? with_section(c.section, c.value) : json::parse(c.value);
        auto r = settings_from_json(value);
        ASSERT_FALSE(r.ok()) << c.value;
        // The full message is compared, so the quotes around strings, the backquotes around
        // numbers and the type names all matter.
        EXPECT_EQ(r.error().message(), c.message) << c.value;
    }
}

TEST(SettingsDocument, DecodeAcceptedForms) {
    // installLocation may be absent; arrays stand for records; unknown and misspelt keys are skipped.
    auto doc = with_section("game", R"({"launchArgs":"-x","multiInstance":true,"autoConnect":"LastCharacter","foo":[1,2]})");
    // An array fills the fields by position: true goes to showDebug and false to followTail.
    doc["logs"] = json::parse("[true,false]");
    doc["schemaVersion"] = 7;
    doc["extra"] = json::parse(R"({"a":1})");
    doc["network"]["proxyPort"] = 65535;
    auto r = settings_from_json(doc);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_FALSE(r->game.install_location.has_value());
    EXPECT_EQ(r->game.launch_args, "-x");
    EXPECT_EQ(r->game.auto_connect, "LastCharacter");
    EXPECT_TRUE(r->logs.show_debug);
    EXPECT_FALSE(r->logs.follow_tail);
    EXPECT_EQ(r->schema_version, 7u);
    EXPECT_EQ(r->network.proxy_port, 65535);
    // Unknown keys are dropped when decoding, not carried along, so saving the settings again
    // loses them.
    EXPECT_EQ(serialize_settings(*r).find("foo"), std::string::npos);
    EXPECT_EQ(serialize_settings(*r).find("extra"), std::string::npos);

    // The null is accepted as an absent install location and the empty string as launch arguments.
    // The error comes from the third element, where multiInstance needs a boolean and gets the
    // string "false".
    auto game_array = with_section("game", R"([null,"","false",""])");
    EXPECT_EQ(settings_from_json(game_array).error().message(), "invalid type: string \"false\", expected a boolean");
    auto game_array_ok = with_section("game", R"(["/g","-a",true,"characterSelection"])");
    ASSERT_TRUE(settings_from_json(game_array_ok).ok());
    EXPECT_EQ(settings_from_json(game_array_ok)->game.install_location, "/g");
}

TEST(SettingsDocument, DuplicateKeyKeepsLastValue) {
    std::string text = serialize_settings(LauncherSettings{});
    // Each insertion goes directly before "theme", so the second lands after the first and the
    // text holds the language as "fr", "es", "en" in that order. The JSON parser keeps the last
    // value of a repeated key, so the decoder sees only "en".
    text.insert(text.find("\"theme\""), R"("language":"es",)");
    text.insert(text.find("\"theme\""), R"("language":"en",)");
    auto r = settings_from_json(json::parse(text));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->general.language, "en");
}

TEST(JsonMessages, FloatShortestPositionalForm) {
    // Whole numbers keep a ".0" so that they still read as floating point. Very small and very
    // large values are written out without an exponent, and 0.1 shows only the digits needed to
    // read back the same value.
    const std::pair<double, const char*> cases[] = {
        {8080.5, "8080.5"}, {1e3, "1000.0"}, {0.1, "0.1"}, {-2.5, "-2.5"}, {1e-7, "0.0000001"}, {0.0, "0.0"},
        {1e21, "1000000000000000000000.0"},
    };
    for (auto [v, text] : cases) EXPECT_EQ(jsonmsg::format_float(v), text) << v;
}

}  // namespace
}  // namespace velmar
