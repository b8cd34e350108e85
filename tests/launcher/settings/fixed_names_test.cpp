// The files the launcher writes at names of its own choosing, where anything may stand before it writes.

#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "common/manifest.hpp"
#include "launcher/game/manifest.hpp"
#include "launcher/game/paths.hpp"
#include "launcher/game/scratch.hpp"
#include "launcher/settings/game_client_config.hpp"
#include "launcher/settings/store.hpp"
#include "tests/support/foundation_fixtures.hpp"

namespace velmar {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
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
        bool fails;  // with "a link, not a regular file"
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
        {"settings, at its temporary", {"launcher-settings.json.tmp"}, "launcher-settings.json", save, true},
        {"settings, at the file", {"launcher-settings.json"}, "launcher-settings.json", save, false},
        {"language file, at the file", {"app/config-custom.xml"}, "app/config-custom.xml", language, false},
        {"installed manifest, at its temporary", manifest_temps, "installed-manifest.json", installed, true},
        {"installed manifest, at the file", {"installed-manifest.json"}, "installed-manifest.json", installed, false},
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
            if (c.fails) {
                EXPECT_EQ(written.ok() ? "written" : written.error().message(), "a link, not a regular file");
                EXPECT_FALSE(fs::exists(fs::symlink_status(folder / c.name)));
            } else {
                EXPECT_TRUE(written.ok()) << written.error().full();
                EXPECT_EQ(fs::symlink_status(folder / c.name).type(), fs::file_type::regular);
            }
        }
    }
}

}  // namespace
}  // namespace velmar
