#pragma once
// The game client's UI cache: cleared after an install that changed any UI file, so the client
// rebuilds it from the new files.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/manifest.hpp"
#include "launcher/game/paths.hpp"

namespace velmar::game {

// "app/ui/" (windows), "Vavur.app/Contents/Resources/ui/" (macos).
std::string_view ui_prefix(Platform platform);

// Destination path under the UI prefix -> the blob's id; a later entry for a path replaces an earlier one.
std::map<std::string, std::string> ui_file_hashes(const std::vector<Blob>& blobs, Platform platform);

// False without an installed manifest; otherwise whether the two UI maps differ.
bool ui_files_changed(const Manifest* installed, const Manifest& next, Platform platform);

// VELMAR_UI_CACHE_DIR for both channels when set; else the roaming data folder joined with "Nerith"
// (live) or "Nerith - Beta" (beta); else none.
std::optional<std::filesystem::path> ui_cache_dir(Channel channel);

struct UiCacheClearReport {
    std::vector<std::string> removed;
    std::vector<std::pair<std::string, std::string>> failed;  // file name, error text
};

// Deletes the three cache files in order; an absent file is not recorded. Never fails.
UiCacheClearReport clear_ui_cache(const std::filesystem::path& folder);

}  // namespace velmar::game
