#pragma once
// The per-user folders behind APPDATA (roaming data) and LOCALAPPDATA (local data).
// On Linux the two variables win when set; otherwise the XDG folders stand in for them.

#include <filesystem>

#include "common/error.hpp"

namespace velmar::platform {

// APPDATA, else $XDG_CONFIG_HOME, else $HOME/.config.
Result<std::filesystem::path> roaming_data_dir();
// LOCALAPPDATA, else $XDG_DATA_HOME, else $HOME/.local/share.
Result<std::filesystem::path> local_data_dir();

}  // namespace velmar::platform
