#pragma once
// The launcher's own scratch entries in an install root: temporary siblings of game files, staging
// folders of archives and temporary object files. Their names are made here, so that a later install
// can tell them from anything else and remove what a killed or failed run left behind.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/destination_path.hpp"
#include "common/manifest.hpp"

namespace velmar::game {

// ".{name}.{pid}.{counter}.velmar-tmp"; a name that would make it too long is cut (never inside a
// UTF-8 sequence) so that it fits.
std::string temp_sibling_name(std::string_view file_name, long pid, std::uint64_t counter);
bool is_temp_sibling_name(std::string_view name);

// ".{archive name}.velmar-untar" next to the archive; for a name that would make it too long, the cut
// name and 8 hex digits of the whole name's hash, so that two long names never share one folder.
std::filesystem::path staging_path(const std::filesystem::path& archive);
bool is_staging_name(std::string_view name);

// An object download's temporary file: "{64 hex digits}.{pid}.{counter}.tmp".
bool is_object_temp_name(std::string_view name);

struct LeftoverReport {
    std::size_t files = 0;    // temporary files removed
    std::size_t folders = 0;  // staging folders removed
    std::uint64_t bytes = 0;  // their files' sizes
};

// Removes what earlier runs left in the root: temporary files at its top, in "app" and in the object
// cache, and staging folders in "app", except the staging folder of a Windows archive of `manifest`
// that exists (its unpack was cut short, and the reassembly unpacks it again). Links are never
// followed; anything that does not carry one of these names is left alone. Never fails.
LeftoverReport remove_leftovers(const std::filesystem::path& root, const Manifest& manifest);

}  // namespace velmar::game
