// The files the launcher writes at names of its own choosing, where anything may stand before it writes.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "common/manifest.hpp"
#include "launcher/game/manifest.hpp"
#include "launcher/game/paths.hpp"
#include "launcher/game/scratch.hpp"
#include "launcher/logging/log.hpp"
#include "launcher/settings/game_client_config.hpp"
#include "launcher/settings/store.hpp"
#include "tests/support/foundation_fixtures.hpp"

namespace velmar {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

LauncherSettings english() {
    LauncherSettings s = default_settings();
    s.general.language = "en";
    return s;
}

// A link at the name or at its temporary's, leading out to a file, never takes the bytes: the file it
// leads to stays as it was, and the write leaves a regular file of its own at the name or fails saying why.
TEST(FilesAtFixedNames, ALinkAtTheNameOrItsTemporaryTakesNothing) {
    // The installed manifest's temporary is named by the process and a counter: every name it may take.
    std::vector<std::string> manifest_temps;
    for (std::uint64_t n = 0; n < 256; ++n)
        manifest_temps.push_back(game::temp_sibling_name(game::kInstalledManifestName, ::getpid(), n));
    struct Case {
        const char* what;
        std::vector<std::string> links;  // in the folder written to
        std::string name;                // the file written
        std::function<Status(const fs::path& folder)> write;
        // How the refusal reads, "{temp}" standing for the temporary's path; null when the write succeeds.
        const char* refused;
    };
    const auto save = [](const fs::path& folder) {
        SettingsStore store(folder / "launcher-settings.json", default_settings());
        return save_settings(store, english());
    };
    const auto language = [](const fs::path& root) { return write_game_client_config(root, "en"); };
    const auto installed = [](const fs::path& root) {
        Manifest m;
        m.version = "2.0";
        return game::write_installed_manifest(root, m);
    };
    const Case cases[] = {
        {"settings, at its temporary", {"launcher-settings.json.tmp"}, "launcher-settings.json", save,
         "{temp} is a link, not a regular file"},
        {"settings, at the file", {"launcher-settings.json"}, "launcher-settings.json", save, nullptr},
        {"language file, at the file", {"app/config-custom.xml"}, "app/config-custom.xml", language, nullptr},
        {"installed manifest, at its temporary", manifest_temps, "installed-manifest.json", installed,
         "{temp} is a link, not a regular file"},
        {"installed manifest, at the file", {"installed-manifest.json"}, "installed-manifest.json", installed, nullptr},
    };
    for (const auto& c : cases) {
        // A link to a file that exists (it would be overwritten) and to one that does not yet (it would be made).
        for (const bool to_existing : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (to_existing ? ", leading to a file" : ", leading to no file yet"));
            TempDir dir;
            const fs::path folder = dir / "folder", outside = dir / "outside" / "letter";
            fs::create_directories(folder / "app");
            if (to_existing) write_file(outside, "dear friend");
            else fs::create_directories(outside.parent_path());
            for (const auto& link : c.links) fs::create_symlink(outside, folder / link);

            const Status written = c.write(folder);
            if (to_existing) {
                EXPECT_EQ(read_file(outside), "dear friend");
            } else {
                EXPECT_FALSE(fs::exists(fs::symlink_status(outside)));
            }
            if (c.refused) {
                // Whichever of its links the write met first.
                std::vector<std::string> refusals;
                for (const auto& link : c.links) {
                    std::string refused = c.refused;
                    if (auto at = refused.find("{temp}"); at != std::string::npos) refused.replace(at, 6, (folder / link).string());
                    refusals.push_back(refused);
                }
                const std::string said = written.ok() ? "written" : written.error().message();
                EXPECT_NE(std::find(refusals.begin(), refusals.end(), said), refusals.end()) << said;
                EXPECT_FALSE(fs::exists(fs::symlink_status(folder / c.name)));
            } else {
                EXPECT_TRUE(written.ok()) << written.error().full();
                EXPECT_EQ(fs::symlink_status(folder / c.name).type(), fs::file_type::regular);
            }
        }
    }
}

// The settings file itself is read through a link at its name: only the user can put one in the
// settings folder, to keep the file elsewhere. A save writes nothing through it: the link is replaced by
// the launcher's own file, and the file it led to keeps what it held.
TEST(FilesAtFixedNames, TheSettingsAreReadThroughAUsersLinkButNeverWrittenThroughIt) {
    TempDir dir;
    const fs::path folder = dir / "com.velmar.launcher", kept = dir / "dotfiles" / "velmar.json";
    fs::create_directories(folder);
    write_file(kept, R"({"general":{"language":"en","theme":"light"}})");
    fs::create_symlink(kept, folder / "launcher-settings.json");
    auto store = load_settings(folder / "launcher-settings.json");
    LauncherSettings expected = english();
    expected.general.theme = "light";
    EXPECT_EQ(store->snapshot(), expected);

    expected.general.theme = "dark";
    ASSERT_TRUE(save_settings(*store, expected).ok());
    EXPECT_EQ(read_file(kept), R"({"general":{"language":"en","theme":"light"}})");
    EXPECT_EQ(fs::symlink_status(folder / "launcher-settings.json").type(), fs::file_type::regular);
    EXPECT_EQ(load_settings(folder / "launcher-settings.json")->snapshot(), expected);
}

// With no home folder the settings and the logs go to a folder of this user's own in the temporary
// folder, which every user shares: one that another user could have put there is refused, and the
// launcher keeps nothing rather than write where it leads.
TEST(FilesAtFixedNames, WithoutAHomeOnlyAFolderOfThisUsersOwnIsUsed) {
    const LogCapture first;  // the test log's own folder, made before TMPDIR points into this test's
    TempDir tmp;
    ScopedEnv tmpdir("TMPDIR", tmp.path().string()), appdata("APPDATA", std::nullopt),
        local("LOCALAPPDATA", std::nullopt), config("XDG_CONFIG_HOME", std::nullopt),
        data("XDG_DATA_HOME", std::nullopt), home("HOME", std::nullopt);
    const fs::path own = tmp / ("velmar-" + std::to_string(::geteuid()));
    const fs::path elsewhere = tmp / "elsewhere";
    struct Case {
        const char* what;
        std::function<bool()> make;  // false: cannot be made here
        const char* refused;         // how the error names it, or null when the folder is used
    };
    const Case cases[] = {
        {"nothing yet", [] { return true; }, nullptr},
        {"this user's, open to others",
         [&] {
             fs::create_directories(own);
             fs::permissions(own, fs::perms::all);
             return true;
         },
         nullptr},
        {"a link to another folder",
         [&] {
             fs::create_directories(elsewhere);
             fs::create_directory_symlink(elsewhere, own);
             return true;
         },
         "a link, not a folder of this user's own"},
        {"a file", [&] { write_file(own, "x"); return true; }, "not a folder"},
        {"another user's",
         [&] {
             fs::create_directories(own);
             return ::geteuid() == 0 && ::chown(own.c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)) == 0;
         },
         "another user's folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(own);
        fs::remove_all(elsewhere);
        if (!c.make()) {
            std::printf("skipped \"%s\": only root can give a folder to another user\n", c.what);
            continue;
        }
        auto path = settings_path("com.velmar.launcher");
        auto logs = log::log_dir();
        if (!c.refused) {
            ASSERT_TRUE(path.ok()) << path.error().full();
            EXPECT_EQ(*path, own / "com.velmar.launcher" / "launcher-settings.json");
            ASSERT_TRUE(logs.ok()) << logs.error().full();
            EXPECT_EQ(*logs, own / "Velmar" / "logs");
            struct stat st {};
            ASSERT_EQ(::lstat(own.c_str(), &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(st.st_mode & 07777, 0700u);
            EXPECT_EQ(st.st_uid, ::geteuid());
            auto store = load_settings(std::move(path));
            EXPECT_TRUE(save_settings(*store, english()).ok());
            EXPECT_EQ(load_settings(own / "com.velmar.launcher" / "launcher-settings.json")->snapshot(), english());
            continue;
        }
        const std::string expected =
            "no home folder, and " + own.string() + " is " + c.refused + ": nothing is kept there";
        ASSERT_FALSE(path.ok());
        EXPECT_EQ(path.error().message(), expected);
        ASSERT_FALSE(logs.ok());
        EXPECT_EQ(logs.error().message(), expected);
        // The launcher still starts, from the defaults, and a save says why it cannot keep them.
        LogCapture log;
        auto store = load_settings(std::move(path));
        auto lines = log.with_message("settings read failed — falling back to defaults");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0]["fields"]["error"], expected);
        EXPECT_EQ(store->snapshot(), default_settings());
        auto saved = save_settings(*store, english());
        ASSERT_FALSE(saved.ok());
        EXPECT_EQ(saved.error().message(), expected);
        EXPECT_EQ(store->snapshot(), default_settings());
        if (fs::is_directory(elsewhere)) {
            EXPECT_TRUE(fs::is_empty(elsewhere));
        }
    }
}

}  // namespace
}  // namespace velmar
