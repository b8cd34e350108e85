#pragma once
// The installed manifest: the remote manifest of the installed release, kept in the install root.

#include <filesystem>
#include <optional>

#include "common/error.hpp"
#include "common/manifest.hpp"

namespace velmar::game {

// None when "installed-manifest.json" is absent (its metadata cannot be read); otherwise the parsed file,
// or "reading {}" / "installed manifest JSON parse failed" over the cause. No signature is checked.
Result<std::optional<Manifest>> read_installed_manifest(const std::filesystem::path& root);

// Writes the manifest to a temporary sibling, flushes it and renames it over "installed-manifest.json",
// so that an interrupted write leaves the previous file whole.
Status write_installed_manifest(const std::filesystem::path& root, const Manifest& manifest);

}  // namespace velmar::game
