#pragma once
// The per-user folders behind APPDATA (roaming data) and LOCALAPPDATA (local data).
// On Linux the two variables win when set; otherwise the XDG folders stand in for them.

#include <filesystem>
#include <string_view>

#include "common/error.hpp"

namespace velmar::platform {

// APPDATA, else $XDG_CONFIG_HOME, else $HOME/.config.
Result<std::filesystem::path> roaming_data_dir();
// LOCALAPPDATA, else $XDG_DATA_HOME, else $HOME/.local/share.
Result<std::filesystem::path> local_data_dir();

// This user's own folder in the temporary folder ($TMPDIR, else /tmp), "velmar-<uid>", for the files
// that have no home folder to go to. The temporary folder is shared with every other user, so the folder
// is made mode 0700 when missing, and one that is a link, not a folder or not this user's is refused
// (another user made it, to read or lead astray what would be written there). `why_here` opens the
// refusal's text: why the caller has no other place.
Result<std::filesystem::path> private_temp_dir(std::string_view why_here = "no home folder");

}  // namespace velmar::platform
