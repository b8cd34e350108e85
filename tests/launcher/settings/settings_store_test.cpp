/*
 * Checks how launcher settings are loaded, merged over defaults and saved, using real files in a
 * temporary folder. Loading yields a store whose snapshot is compared with defaults_fr(). Saving
 * takes that store and an edited copy, and the tests then look at memory, the settings file and
 * the temporary file together. Many different failures end in the same defaults, so captured log
 * lines tell them apart. A second load from the same path serves as proof of what really reached
 * the disk.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "launcher/settings/store.hpp"
#include "tests/support/foundation_fixtures.hpp"
#include "tests/support/special_files.hpp"

namespace velmar {
namespace {

using testing::LogCapture;
using testing::make_fifo;
using testing::make_socket_file;
using testing::Watchdog;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// The expected result of each fallback, built without calling the loader so that a wrong default
// there cannot hide itself.
LauncherSettings defaults_fr() {
    LauncherSettings s;
    s.general.language = "fr";
    return s;
}

// The locale variables are members, so they are already unset when a test body first loads
// settings and stay so until it ends.
class SettingsStoreTest : public ::testing::Test {
protected:
    // Default language "fr" whatever the machine's locale.
    ScopedEnv language_{"LANGUAGE", std::nullopt}, lc_all_{"LC_ALL", std::nullopt},
        lc_messages_{"LC_MESSAGES", std::nullopt}, lang_{"LANG", std::nullopt};
    TempDir dir_;
    // Its initializer reads dir_, so it must stay declared after it: members are initialized in
    // declaration order.
    std::filesystem::path path_ = dir_ / "com.velmar.launcher/launcher-settings.json";
};

TEST_F(SettingsStoreTest, MissingFileGivesDefaultsAndWritesNothing) {
    LogCapture log;
    auto folder = dir_ / "roaming";
    // Must be set before settings_path runs, because the returned path is built on this folder.
    ScopedEnv appdata("APPDATA", folder.string());
    auto path = settings_path("com.velmar.launcher").value();
    EXPECT_EQ(path, folder / "com.velmar.launcher" / "launcher-settings.json");
    // The test never creates this folder, so its presence shows that settings_path does.
    EXPECT_TRUE(std::filesystem::is_directory(path.parent_path()));
    auto store = load_settings(path);
    EXPECT_EQ(store->snapshot(), defaults_fr());
    EXPECT_FALSE(std::filesystem::exists(path));
    // Stricter than the check above: a temporary or stray file under another name would fail here
    // too.
    EXPECT_TRUE(std::filesystem::is_empty(path.parent_path()));
    auto lines = log.with_message("no settings file — starting from defaults");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["level"], "INFO");
    EXPECT_EQ(lines[0]["fields"]["target"], "settings");
    EXPECT_EQ(lines[0]["target"], "velmar_launcher_lib::settings");
}

// Each message marks a stage: the text is not readable as UTF-8, is not one whole JSON document,
// or is valid JSON of the wrong shape. One bad member rejects the whole file, as with "general"
// set to null beside a well-formed "logs" section.
TEST_F(SettingsStoreTest, BadFilesFallBackToDefaultsWithTheirWarning) {
    struct Case {
        std::string content;
        const char* message;
    };
    // The 129 opening and 129 closing brackets balance, so nesting depth is the one thing left to
    // refuse.
    const std::string deep = std::string(129, '[') + std::string(129, ']');
    // The explicit lengths keep the NUL inside the string: the JSON object takes 29 bytes, so 30
    // takes in the NUL and 34 the four letters after it as well.
    const Case cases[] = {
        {"", "settings JSON parse failed — falling back to defaults"},
        {"\xEF\xBB\xBF{}", "settings JSON parse failed — falling back to defaults"},
        {"{} x", "settings JSON parse failed — falling back to defaults"},
        // A NUL byte ends nothing: the document must still be all there is.
        {std::string("{\"general\":{\"language\":\"en\"}}\0junk", 34), "settings JSON parse failed — falling back to defaults"},
        {std::string("{\"general\":{\"language\":\"en\"}}\0", 30), "settings JSON parse failed — falling back to defaults"},
        {deep, "settings JSON parse failed — falling back to defaults"},
        // Numbers past the range of a double: the reader refuses them, it must not throw.
        {R"({"network":{"bandwidthMbps":1e309}})", "settings JSON parse failed — falling back to defaults"},
        {R"({"general":{"theme":-1e400}})", "settings JSON parse failed — falling back to defaults"},
        {"{\"general\":{\"theme\":\"\xff\"}}", "settings read failed — falling back to defaults"},
        {R"({"general":{"startWithSystem":"yes"}})", "settings JSON malformed — falling back to defaults"},
        {R"({"network":{"bandwidthMbps":-1}})", "settings JSON malformed — falling back to defaults"},
        {R"({"network":{"bandwidthMbps":2.5}})", "settings JSON malformed — falling back to defaults"},
        {R"({"general":null,"logs":{"showDebug":true}})", "settings JSON malformed — falling back to defaults"},
        {"[1,2]", "settings JSON malformed — falling back to defaults"},
    };
    for (const auto& c : cases) {
        write_file(path_, c.content);
        // A new capture for each case, so the count of one below covers a single load.
        LogCapture log;
        auto store = load_settings(path_);
        EXPECT_EQ(store->snapshot(), defaults_fr()) << c.content;
        auto lines = log.with_message(c.message);
        ASSERT_EQ(lines.size(), 1u) << c.content;
        EXPECT_EQ(lines[0]["level"], "WARN");
        ASSERT_TRUE(lines[0]["fields"]["error"].is_string());
        if (c.message == std::string_view("settings JSON parse failed — falling back to defaults")) {
            const auto error = lines[0]["fields"]["error"].get<std::string>();
            EXPECT_NE(error.find("line 1"), std::string::npos) << error;
            EXPECT_NE(error.find("column"), std::string::npos) << error;
        }
        EXPECT_EQ(read_file(path_), c.content) << "loading must never write";
    }
}

TEST_F(SettingsStoreTest, UnreadableFileWarns) {
    std::filesystem::create_directories(path_);  // a folder where the file should be cannot be read
    LogCapture log;
    auto store = load_settings(path_);
    EXPECT_EQ(store->snapshot(), defaults_fr());
    EXPECT_EQ(log.with_message("settings read failed — falling back to defaults").size(), 1u);
}

// A pipe or a socket in the settings file's place is not read (a pipe would hold the start-up until
// someone writes to it): the defaults hold, and saving replaces it with a file.
TEST_F(SettingsStoreTest, SpecialFileInItsPlaceGivesTheDefaultsAtOnce) {
    for (const char* kind : {"pipe", "socket"}) {
        SCOPED_TRACE(kind);
        // On the second round the path holds the regular file saved by the first, which must go
        // before the socket can be made. On the first round there is nothing to remove, which is
        // not an error.
        std::filesystem::remove(path_);
        if (kind == std::string_view("pipe")) make_fifo(path_);
        else make_socket_file(path_);
        LogCapture log;
        // Set up before the load, so that a load blocked on the pipe falls under its watch.
        Watchdog dog(std::string("loading settings from a ") + kind);
        auto store = load_settings(path_);
        EXPECT_EQ(store->snapshot(), defaults_fr());
        auto lines = log.with_message("settings read failed — falling back to defaults");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0]["fields"]["error"], "not a regular file");
        auto next = defaults_fr();
        next.general.language = "en";
        ASSERT_TRUE(save_settings(*store, next).ok());
        // Read through a new store, so the value comes from the disk and not from the memory of
        // the one just saved.
        EXPECT_EQ(load_settings(path_)->snapshot().general.language, "en");
    }
}

TEST_F(SettingsStoreTest, FileIsMergedOverDefaults) {
    write_file(path_, R"({"general":{"language":"en","extra":1},"game":{"installLocation":null},
                        "network":{"bandwidthMbps":5,"proxyPort":8080},"unknown":[1,2],
                        "logs":{"showDebug":true,"showDebug":false}})");
    auto s = load_settings(path_)->snapshot();
    // Three values differ from the defaults. The unknown members, the null location and the
    // repeated showDebug leave no difference in the result.
    LauncherSettings expected = defaults_fr();
    expected.general.language = "en";
    expected.network.bandwidth_mbps = 5;
    expected.network.proxy_port = 8080;
    EXPECT_EQ(s, expected);
}

// Objects merge key by key at each depth; any other pairing takes the overlay whole. In the first
// row y goes from 2 to 9, z is added, and x and b stay. A null overlay is stored as null and does
// not delete the key, and arrays are replaced, not joined.
TEST(MergeJson, Rule) {
    using nlohmann::json;
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {R"({"a":{"x":1,"y":2},"b":3})", R"({"a":{"y":9,"z":4}})", R"({"a":{"x":1,"y":9,"z":4},"b":3})"},
        {R"({"a":{"x":1}})", R"({"a":null})", R"({"a":null})"},
        {R"({"a":[1,2,3]})", R"({"a":[9]})", R"({"a":[9]})"},
        {R"({"a":1})", R"([1])", R"([1])"},
        {R"(5)", R"({"a":1})", R"({"a":1})"},
    };
    for (auto [base, overlay, result] : cases) {
        json b = json::parse(base);
        merge_json(b, json::parse(overlay));
        EXPECT_EQ(b, json::parse(result)) << base << " + " << overlay;
    }
}

TEST_F(SettingsStoreTest, SaveWritesPrettyDocumentAndReloadsTheSame) {
    auto store = load_settings(path_);
    LauncherSettings next = defaults_fr();
    // A caller's version does not survive: 7 goes in, and both the store and the file are expected
    // to hold 1.
    next.schema_version = 7;
    next.general.theme = "light";
    next.game.install_location = "/srv/vavur";
    // A stale temporary must be overwritten, neither blocking the save nor leaking into its
    // result.
    write_file(settings_temp_path(path_), "leftover from an earlier failed save");
    ASSERT_TRUE(save_settings(*store, next).ok());
    next.schema_version = 1;
    EXPECT_EQ(store->snapshot(), next);
    const std::string text = read_file(path_);
    EXPECT_EQ(text, serialize_settings_pretty(next));
    // These 25 characters pin the two-space indent and schemaVersion as the first key: 2 for the
    // brace and newline, 21 for the member with its comma, 2 for the start of the next line.
    EXPECT_EQ(text.substr(0, 25), "{\n  \"schemaVersion\": 1,\n ");
    EXPECT_NE(text.find("  \"general\": {\n    \"language\": \"fr\",\n"), std::string::npos);
    EXPECT_EQ(text.back(), '}');
    EXPECT_FALSE(std::filesystem::exists(settings_temp_path(path_)));
    EXPECT_EQ(settings_temp_path(path_).filename(), "launcher-settings.json.tmp");
    EXPECT_EQ(load_settings(path_)->snapshot(), next);
}

TEST_F(SettingsStoreTest, FailedSaveLeavesFileAndMemory) {
    auto store = load_settings(path_);
    LauncherSettings first = defaults_fr();
    // Puts a real file in place first, so there is something for the failed save to damage.
    ASSERT_TRUE(save_settings(*store, first).ok());
    const std::string before = read_file(path_);
    // The temporary file cannot be written when a folder stands in its place.
    std::filesystem::create_directories(settings_temp_path(path_) / "x");
    LauncherSettings next = first;
    next.general.theme = "light";
    auto s = save_settings(*store, next);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "Is a directory (os error 21)");
    // Memory and disk must agree after a failure, so the store may take the new values only once
    // the file is written.
    EXPECT_EQ(store->snapshot(), first);
    EXPECT_EQ(read_file(path_), before);
    // A folder the save did not make is not its temporary to remove.
    EXPECT_TRUE(std::filesystem::is_directory(settings_temp_path(path_) / "x"));
}

TEST_F(SettingsStoreTest, FailedSaveRemovesItsTemporary) {
    // Loaded while the path is still free; the folder is put there afterwards, so only the save
    // meets it.
    auto store = load_settings(path_);
    // A folder at the settings file's place: the temporary is written, its rename over the folder fails.
    std::filesystem::create_directories(path_ / "inside");
    LauncherSettings next = defaults_fr();
    next.general.theme = "light";
    auto s = save_settings(*store, next);
    ASSERT_FALSE(s.ok());
    // The same text as when the temporary cannot be opened, though here the rename fails, so the
    // next check is what shows the cleanup.
    EXPECT_EQ(s.error().message(), "Is a directory (os error 21)");
    EXPECT_FALSE(std::filesystem::exists(settings_temp_path(path_)));
    EXPECT_TRUE(std::filesystem::is_directory(path_ / "inside"));
    EXPECT_EQ(store->snapshot(), defaults_fr());
    // Once the folder is gone the next save goes through.
    std::filesystem::remove_all(path_);
    // The same store is used again, which shows that a failed save does not leave it unusable.
    ASSERT_TRUE(save_settings(*store, next).ok());
    EXPECT_EQ(load_settings(path_)->snapshot().general.theme, "light");
}

TEST_F(SettingsStoreTest, SaveIntoAFileWhereTheFolderShouldBeFails) {
    write_file(dir_ / "blocker", "x");
    // Built directly instead of loaded, so the save is the first step to touch the blocked path.
    auto store = std::make_shared<SettingsStore>(dir_ / "blocker" / "launcher-settings.json", defaults_fr());
    LauncherSettings next = defaults_fr();
    next.general.theme = "light";
    auto s = save_settings(*store, next);
    ASSERT_FALSE(s.ok());
    // Only the suffix form is checked, leaving open which system error is reported for a parent
    // that is a regular file.
    EXPECT_NE(s.error().message().find("(os error"), std::string::npos) << s.error().message();
    EXPECT_EQ(store->snapshot(), defaults_fr());
}

}  // namespace
}  // namespace velmar
