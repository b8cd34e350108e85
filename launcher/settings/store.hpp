#pragma once
// The settings store: the file path and the current settings behind a reader/writer lock. Readers take
// a copy; only a save replaces the settings. Loading never writes the file.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "launcher/settings/settings.hpp"

namespace velmar {

class SettingsStore {
public:
    SettingsStore(std::filesystem::path path, LauncherSettings initial)
        : path_(std::move(path)), settings_(std::move(initial)) {}
    // A store with no file (its path empty): why there is none is what every save returns.
    SettingsStore(Error no_file, LauncherSettings initial)
        : no_file_(std::move(no_file)), settings_(std::move(initial)) {}

    const std::filesystem::path& path() const { return path_; }
    const std::optional<Error>& no_file() const { return no_file_; }
    LauncherSettings snapshot() const {
        std::shared_lock lock(mutex_);
        return settings_;
    }
    void replace(LauncherSettings next) {
        std::unique_lock lock(mutex_);
        settings_ = std::move(next);
    }

private:
    std::filesystem::path path_;
    std::optional<Error> no_file_;
    mutable std::shared_mutex mutex_;
    LauncherSettings settings_;
};

// The settings file in the folder named folder_name under the roaming data folder (APPDATA, else the
// XDG config home, else this user's own folder in the temporary folder); creates that folder, ignoring a
// failure. Fails only when there is no home and the temporary folder holds no folder of this user's own.
Result<std::filesystem::path> settings_path(std::string_view folder_name);
// Its temporary sibling: "launcher-settings.json.tmp".
std::filesystem::path settings_temp_path(const std::filesystem::path& path);

// Reads the file over the defaults; any failure is logged and gives the defaults. Never writes.
std::shared_ptr<SettingsStore> load_settings(std::filesystem::path path);
// The same for a place that may be missing: without one the defaults hold, the failure is logged as an
// unreadable file, and every save fails with it.
std::shared_ptr<SettingsStore> load_settings(Result<std::filesystem::path> path);
// Objects merge member by member; anything else replaces base.
void merge_json(nlohmann::json& base, nlohmann::json overlay);
// Parses settings-file text, with the file's rules (no BOM, nesting at most 128 levels).
Result<nlohmann::json> parse_settings_text(std::string_view text);

// Writes next (schemaVersion forced to 1) through the temporary sibling, then swaps it in.
Status save_settings(SettingsStore& store, LauncherSettings next);
LauncherSettings settings_snapshot(const SettingsStore& store);

// VELMAR_MULTI_INSTANCE = "1" while multi-instance is on, VELMAR_GAME_INSTALL_DIR = the trimmed install
// location while one is set; otherwise each goes back to the value the process had before the first
// export (or is unset when it had none), so a setting turned off never leaves a stale variable.
// The values go into the launcher's environment table (launcher/platform/environment.hpp), never
// into the process environment.
void export_settings_env(const LauncherSettings& settings);

namespace detail {
// Tests only: drop every exported value, so each variable reads as the process inherited it.
void forget_inherited_env();
}  // namespace detail

}  // namespace velmar
