#pragma once
// The hash cache: lets a run skip reading a large file that has not changed since an earlier run.
// Keyed by "path|size|mtime-ms"; an entry is trusted as long as its chunks exist in a store.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "packer/walk.hpp"

namespace kitpress {

struct CachedFile {
    std::string hash;  // whole-file object id
    std::vector<std::pair<std::string, std::uint64_t>> chunks;  // (chunk id, length), in file order
    bool operator==(const CachedFile&) const = default;
};

using HashCache = std::unordered_map<std::string, CachedFile>;

// Strict JSON reading of the cache file's text (see load_hash_cache).
velmar::Result<HashCache> parse_hash_cache(std::string_view text);
// Compact JSON: no white space anywhere, no final line feed.
std::string serialize_hash_cache(const HashCache& cache);

// No path, or nothing at the path: an empty cache. A file that cannot be read or parsed is an error.
velmar::Result<HashCache> load_hash_cache(const std::optional<std::filesystem::path>& path);
// Creates the parent folders, then replaces the file through a temporary sibling.
velmar::Status save_hash_cache(const std::filesystem::path& path, const HashCache& cache);

// Last-write time in whole milliseconds since 1970; earlier times are refused.
velmar::Result<std::uint64_t> mtime_millis(const std::filesystem::path& path, std::uint64_t* size = nullptr);
velmar::Result<std::string> cache_key(const SourceFile& file);

// The entry under key when every one of its chunks is whole in the output store or the upstream store
// (holds_object, by the length the entry records).
const CachedFile* reusable_entry(const HashCache& cache, const std::string& key, const std::filesystem::path& store,
                                 const std::optional<std::filesystem::path>& upstream);

}  // namespace kitpress
