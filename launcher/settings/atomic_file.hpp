#pragma once
// Replacing a file that other programs or later runs read: write a temporary sibling, flush it, rename
// it over the target, so a reader sees the old file or the new one, never a part.

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "common/error.hpp"

namespace velmar::fsio {

// The operating system's text for an error number: "Permission denied (os error 13)".
std::string os_error_text(int err);
std::string os_error_text(const std::error_code& ec);

// Creates the folder with any missing parents.
Status create_dirs(const std::filesystem::path& dir);

// Writes data to temp (created or truncated), flushes it and renames it over target. Errors are the
// bare operating-system texts. When remove_temp_on_failure is set a failed attempt removes its temp.
Status write_replace(const std::filesystem::path& temp, const std::filesystem::path& target, std::string_view data,
                     bool remove_temp_on_failure = false);

// A temporary sibling name no other writer uses: "<name>.<16 hex digits>.tmp".
std::filesystem::path unique_temp_sibling(const std::filesystem::path& target);

}  // namespace velmar::fsio
