#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "launcher/general/log_commands.hpp"
#include "tests/support/foundation_fixtures.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

using velmar::testing::read_file;
using velmar::testing::TempDir;
using velmar::testing::write_file;

TEST(LogWipe, CountsDeletionsAndEmptiesWhatItCannotDelete) {
    TempDir dir;
    for (const char* n : {"launcher.log", "launcher.log.2025-03-14", "launcher.log.2025-03-15"}) write_file(dir.path() / n, "{}\n");
    write_file(dir.path() / "notes.txt", "keep");
    write_file(dir.path() / "old-launcher.log", "keep");

    const fs::path stuck = dir.path() / "launcher.log.2025-03-14";
    auto remove = [&](const fs::path& p) {
        if (p == stuck) return false;
        return fs::remove(p);
    };
    EXPECT_EQ(velmar::log_wipe_in(dir.path(), remove), 2u);
    EXPECT_FALSE(fs::exists(dir.path() / "launcher.log"));
    EXPECT_FALSE(fs::exists(dir.path() / "launcher.log.2025-03-15"));
    ASSERT_TRUE(fs::exists(stuck));
    EXPECT_EQ(fs::file_size(stuck), 0u);
    EXPECT_TRUE(fs::exists(dir.path() / "notes.txt"));
    EXPECT_TRUE(fs::exists(dir.path() / "old-launcher.log"));
}

// A wipe that cannot delete a log file empties it instead, but never a file that a link named like one
// leads to.
TEST(LogWipe, ALinkNamedLikeALogFileEmptiesNothing) {
    TempDir dir;
    write_file(dir.path() / "outside" / "letter", "dear friend");
    fs::create_directories(dir.path() / "logs");
    fs::create_symlink(dir.path() / "outside" / "letter", dir.path() / "logs" / "launcher.log.2025-03-14");
    EXPECT_EQ(velmar::log_wipe_in(dir.path() / "logs", [](const fs::path&) { return false; }), 0u);
    EXPECT_EQ(read_file(dir.path() / "outside" / "letter"), "dear friend");
    EXPECT_TRUE(fs::is_symlink(dir.path() / "logs" / "launcher.log.2025-03-14"));
}

TEST(LogWipe, RealDeletionAndMissingFolder) {
    TempDir dir;
    write_file(dir.path() / "launcher.log.2025-03-14", "x");
    // A folder with a log file's name is neither deleted nor emptied, and not counted.
    fs::create_directories(dir.path() / "launcher.log.d");
    fs::create_directories(dir.path() / "launcher.log.e");
    write_file(dir.path() / "launcher.log.e" / "inner", "x");
    EXPECT_EQ(velmar::log_wipe_in(dir.path()), 1u);
    EXPECT_FALSE(fs::exists(dir.path() / "launcher.log.2025-03-14"));
    EXPECT_TRUE(fs::is_directory(dir.path() / "launcher.log.d"));
    EXPECT_TRUE(fs::exists(dir.path() / "launcher.log.e" / "inner"));
    EXPECT_EQ(velmar::log_wipe_in(dir.path() / "absent"), 0u);
}

TEST(LogFromWebview, LevelByExactMatch) {
    const std::vector<std::pair<std::string, velmar::log::Level>> cases = {
        {"error", velmar::log::Level::Error}, {"warn", velmar::log::Level::Warn},
        {"debug", velmar::log::Level::Debug}, {"info", velmar::log::Level::Info},
        {"ERROR", velmar::log::Level::Info},  {"", velmar::log::Level::Info},
        {"warning", velmar::log::Level::Info}, {"trace", velmar::log::Level::Info},
    };
    for (const auto& [level, want] : cases)
        EXPECT_EQ(velmar::webview_log_event({level, "m", nullptr}).level, want) << level;
}

TEST(LogFromWebview, FieldsAreRedactedCompactAndSorted) {
    auto ev = velmar::webview_log_event(
        {"warn", "game_play failed", json{{"zeta", 1}, {"email", "a@b.co"}, {"count", 3}, {"nested", {{"Token", "abc"}, {"who", "x@y.z"}}}}});
    EXPECT_EQ(ev.message, "game_play failed");
    EXPECT_EQ(ev.fields.dump(),
              nlohmann::ordered_json({{"target", "webview"},
                    {"fields", R"({"count":3,"email":"***redacted***","nested":{"Token":"***redacted***","who":"***redacted***"},"zeta":1})"}})
                  .dump());
    EXPECT_EQ(velmar::webview_log_event({"info", "m", nullptr}).fields["fields"], "null");
}

TEST(LogFromWebview, MessageLosesAddressesAndTokens) {
    struct Case {
        const char* in;
        const char* want;
    };
    const std::vector<Case> cases = {
        {"signed in as bob@example.com.", "signed in as ***redacted***"},
        {"mail (bob@example.com) failed", "mail ***redacted*** failed"},
        {"header Authorization: Bearer eyJhbGciOi.eyJzdWIi.sig", "header Authorization: Bearer ***redacted***"},
        {"Bearer abc", "Bearer ***redacted***"},
        {"token=abc123 rejected", "token=***redacted*** rejected"},
        {"callback http://127.0.0.1:5000/cb?code=1&refresh_token=xyz&state=2",
         "callback http://127.0.0.1:5000/cb?code=1&refresh_token=***redacted***&state=2"},
        {"password: hunter2", "password: ***redacted***"},
        {"secret:s3cr3t", "secret:***redacted***"},
        {"key 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08 used",
         "key ***redacted*** used"},
        {"GET https://velmar.gg/api/a1b2c3d4e5f6a7b8c9d0e1f2a3b4c5d6/x failed", "GET https://velmar.gg/api/***redacted***/x failed"},
        // Ordinary texts stay as they are.
        {"game_play failed", "game_play failed"},
        {"install step 3/7 at /home/user/.local/share/velmar/game-beta/app", "install step 3/7 at /home/user/.local/share/velmar/game-beta/app"},
        {"version 1.2.0 @ 12:30", "version 1.2.0 @ 12:30"},
        {"polling.js: server-status poll failed — retrying", "polling.js: server-status poll failed — retrying"},
        {"a  b\tc", "a  b\tc"},
        {"rotated launcher.log.2025-03-14.bak and 123456789012345678901234567890123", "rotated launcher.log.2025-03-14.bak and 123456789012345678901234567890123"},
    };
    for (const auto& c : cases) EXPECT_EQ(velmar::redact_message(c.in), c.want) << c.in;
}

TEST(WebviewLogPayload, Decoding) {
    auto p = velmar::webview_log_payload_from_json(json{{"level", "warn"}, {"message", "m"}});
    ASSERT_TRUE(p.ok());
    EXPECT_TRUE(p->fields.is_null());
    auto missing = velmar::webview_log_payload_from_json(json{{"level", "warn"}});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "missing field `message`");
    EXPECT_FALSE(velmar::webview_log_payload_from_json(json{{"level", 1}, {"message", "m"}}).ok());
}

TEST(LogSetLevel, TextChecksBeforeTheFilter) {
    EXPECT_EQ(velmar::log_set_level("   ").error().message(), "empty level");
    EXPECT_EQ(velmar::log_set_level("").error().message(), "empty level");
}
