#pragma once
// What killed or failed runs of kitpress left behind, removed by the next run.

#include <cstddef>
#include <filesystem>
#include <optional>

namespace kitpress {

// Removes kitpress's own leftover names and nothing else: object temporaries ("<64 hex digits>.tmp" in a
// prefix folder of the output store named by their first two digits), the manifest's and signature's
// temporaries ("manifest-<version>.json.<pid>.tmp", "manifest-<version>.json.sig.<pid>.tmp") in the
// output folder and the hash cache's ("<cache file name>.<pid>.tmp") beside it, the last two only when
// their process is gone. Only regular files, reached from opened folders without following a link below
// the folders named on the command line. Returns how many were removed; never fails.
std::size_t remove_leftovers(const std::filesystem::path& output, const std::optional<std::filesystem::path>& hash_cache);

}  // namespace kitpress
