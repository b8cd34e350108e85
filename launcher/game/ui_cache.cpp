/*
 * Decides whether an install changed the client's UI files, and finds and empties the cache built
 * from them. The comparison reduces each manifest to a sorted map of UI paths and hashes, so the
 * order of blobs has no effect. Finding the folder and clearing it are separate steps, the second
 * working on whatever folder it is given.
 */
#include "launcher/game/ui_cache.hpp"

#include <cstdlib>
#include <system_error>

#include "launcher/config/context.hpp"
#include "launcher/platform/folders.hpp"
#include "launcher/platform/environment.hpp"

namespace velmar::game {

namespace fs = std::filesystem;

std::string_view ui_prefix(Platform platform) {
    return platform == Platform::Windows ? "app/ui/" : "Vavur.app/Contents/Resources/ui/";
}

std::map<std::string, std::string> ui_file_hashes(const std::vector<Blob>& blobs, Platform platform) {
    std::map<std::string, std::string> out;
    const auto prefix = ui_prefix(platform);
    for (const auto& blob : blobs)
        for (const auto& d : blob.destinations)
            if (d.platform == platform && d.path.compare(0, prefix.size(), prefix) == 0) out[d.path] = blob.hash;
    return out;
}

bool ui_files_changed(const Manifest* installed, const Manifest& next, Platform platform) {
    if (!installed) return false;
    // Map inequality covers added, removed and altered files alike; a blob that only moves to
    // another UI path counts too.
    return ui_file_hashes(installed->blobs, platform) != ui_file_hashes(next.blobs, platform);
}

std::optional<fs::path> ui_cache_dir(Channel channel) {
    if (auto dir = platform::env_value("VELMAR_UI_CACHE_DIR")) return fs::path(*dir);
    auto roaming = platform::roaming_data_dir();
    if (!roaming.ok()) return std::nullopt;
    return *roaming / (std::string(config::kProductName) + (channel == Channel::Beta ? " - Beta" : ""));
}

UiCacheClearReport clear_ui_cache(const fs::path& folder) {
    static constexpr const char* kFiles[] = {"Vavizov_ui_definition.dat", "Vavizov_ui_version.dat",
                                             "Vavizov_ui_css.dat"};
    UiCacheClearReport report;
    for (const char* name : kFiles) {
        std::error_code ec;
        bool removed = fs::remove(folder / name, ec);
        if (ec) {
            // A missing file, or a parent that is not a folder, means there is nothing to clear.
            // Other errors are recorded and the loop goes on, so one locked file does not keep the
            // rest.
            if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) continue;
            report.failed.emplace_back(name, ec.message());
        } else if (removed) {
            report.removed.emplace_back(name);
        }
    }
    return report;
}

}  // namespace velmar::game
