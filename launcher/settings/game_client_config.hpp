#pragma once
// The game client's language file "config-custom.xml" in R/app, rewritten whole from the launcher's language.

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace velmar {

// The file's exact bytes for a launcher language ("en", "es", anything else French).
std::string game_client_config_text(std::string_view language);

// Creates R/app, writes R/app/config-custom.xml through a temporary sibling of its own and a rename,
// removes a stale R/config-custom.xml. Returns the bare file-system error of the first failing step; an
// R/app that is a link leading outside the root is refused as the installer refuses it ("{} is a link
// that leads outside the install root; nothing is written through it"), and nothing is touched.
Status write_game_client_config(const std::filesystem::path& install_root, std::string_view language);

}  // namespace velmar
