#pragma once
// Rebuilds the game files of one platform from the local object cache: chunks concatenated, small files cut
// out of their bundle, each written to a temporary sibling, verified from disk and renamed into place.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/manifest.hpp"

namespace velmar::game {

// Every destination of the platform is attempted; one error lists the failed ones
// ("{} file(s) could not be materialized: {}", at most 20 items). Runs synchronously on `workers` threads
// (by default the processors, clamped to 2..16); the result, the log lines and the purges are those of
// taking the destinations one at a time in manifest order.
Status reassemble_files(const std::filesystem::path& root, const Manifest& manifest, Platform platform);
Status reassemble_files(const std::filesystem::path& root, const Manifest& manifest, Platform platform,
                        std::size_t workers);
std::size_t reassembly_workers();

// Unpacks a tar archive into its own folder through a staging folder next to it. Nothing is written outside
// that folder: root prefixes are dropped, entries with a ".." component skipped, links that leave it refused.
// A staging folder that stays (the unpack failed or was cut short) is cleared by the next unpack.
Status unpack_tar_archive(const std::filesystem::path& archive);
// The same with the bytes read from `source` (the archive's verified temporary file), published next
// to `archive`, whose name is used for the staging folder and in the error texts.
Status unpack_tar_archive(const std::filesystem::path& source, const std::filesystem::path& archive);

// Deletes each cached object whose bytes no longer hash to its id, and whatever stands in an object's
// place that is no file (a pipe, a socket, a folder); returns the ids deleted, in order. Text that is
// not an object id names no cached object and is never deleted.
std::vector<std::string> purge_corrupt_objects(const std::filesystem::path& root, const std::vector<std::string>& ids);

// The same, also telling of the first damaged object that stays because its folder is a link leading out
// of the root (nothing is deleted through one): its id and the error that names the link.
struct PurgeReport {
    std::vector<std::string> purged;
    std::optional<std::pair<std::string, Error>> behind_link;
};
PurgeReport purge_damaged_objects(const std::filesystem::path& root, const std::vector<std::string>& ids);

}  // namespace velmar::game
