/*
 * Clears temporary files that earlier runs left in the output folder, in the prefix folders of its
 * store and beside the hash cache. A file is picked by its name, and manifest and cache names also
 * need a writer that has ended. Each folder is opened first and swept through its descriptor; one
 * that does not open is passed over and the others still get their turn. pack_objects calls this
 * before it loads the cache or writes objects.
 */
#include "packer/leftovers.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/file_io.hpp"
#include "common/text.hpp"

namespace kitpress {

namespace fs = std::filesystem;

namespace {

// "<stem>.<pid>.tmp" of a process that no longer runs, where `stem` passes `is_stem`.
bool is_dead_writers(std::string_view name, bool (*is_stem)(std::string_view, std::string_view), std::string_view base) {
    if (!name.ends_with(".tmp")) return false;
    name.remove_suffix(4);
    // The last dot splits off the pid, as the stem has dots of its own:
    // "manifest-1.2.json.sig.4711" gives "manifest-1.2.json.sig" and "4711".
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return false;
    return is_stem(name.substr(0, dot), base) && velmar::writer_has_ended(name.substr(dot + 1));
}

bool is_manifest_stem(std::string_view stem, std::string_view) {
    if (stem.ends_with(".sig")) stem.remove_suffix(4);
    // 14 is "manifest-" (9) plus ".json" (5), so an empty version still passes.
    return stem.size() >= 14 && stem.starts_with("manifest-") && stem.ends_with(".json");
}
bool is_cache_stem(std::string_view stem, std::string_view cache_name) { return stem == cache_name; }

// Removes the regular files of `dir` whose names `wanted` picks.
template <class Wanted>
std::size_t sweep(int dir, Wanted wanted) {
    return velmar::remove_files_at(dir, [&](std::string_view name, const struct stat&) { return wanted(name); });
}

}  // namespace

std::size_t remove_leftovers(const fs::path& output, const std::optional<fs::path>& hash_cache) {
    std::size_t removed = 0;
    velmar::UniqueFd out(::open(output.c_str(), velmar::kFolderFlags));
    if (out) {
        removed += sweep(out.get(), [](std::string_view n) { return is_dead_writers(n, is_manifest_stem, {}); });
        velmar::UniqueFd store(::openat(out.get(), "store", velmar::kFolderFlags | O_NOFOLLOW));
        std::vector<velmar::FolderEntry> prefixes;
        if (store && velmar::list_folder(store.get(), prefixes) == 0) {
            for (const auto& p : prefixes) {
                if (p.kind != velmar::FolderEntry::Kind::folder || p.name.size() != 2 || !velmar::all_lower_hex(p.name)) continue;
                velmar::UniqueFd folder(::openat(store.get(), p.name.c_str(), velmar::kFolderFlags | O_NOFOLLOW));
                if (!folder) continue;
                removed += sweep(folder.get(), [&](std::string_view n) {
                    // 64 digits plus ".tmp" make 68; testing the size first keeps substr in range.
                    // These names hold no pid, so no process is asked about.
                    return n.size() == 68 && n.ends_with(".tmp") && n.starts_with(p.name) &&
                           velmar::all_lower_hex(std::string_view(n).substr(0, 64));
                });
            }
        }
    }
    if (hash_cache && hash_cache->has_filename()) {
        // A bare "cache.json" has an empty parent path, which open would refuse, so the current
        // folder stands in.
        const fs::path folder = hash_cache->has_parent_path() ? hash_cache->parent_path() : fs::path(".");
        const std::string name = hash_cache->filename().string();
        velmar::UniqueFd dir(::open(folder.c_str(), velmar::kFolderFlags));
        if (dir) removed += sweep(dir.get(), [&](std::string_view n) { return is_dead_writers(n, is_cache_stem, name); });
    }
    return removed;
}

}  // namespace kitpress
