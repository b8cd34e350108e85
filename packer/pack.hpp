#pragma once
// Packing: small files into bundles, large files into content-defined chunks, every object stored once.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/manifest.hpp"
#include "packer/store.hpp"
#include "packer/walk.hpp"

namespace kitpress {

// Files up to this size travel in bundles; larger ones are chunked.
inline constexpr std::uint64_t kMaxSmallFile = 1'048'575;
// A bundle is flushed as soon as its pending bytes reach this.
inline constexpr std::uint64_t kBundleFlushBytes = 31'457'280;

struct PackResult {
    std::vector<velmar::Blob> blobs;
    std::vector<velmar::Bundle> bundles;
};

struct PendingMember {
    std::string rel;
    std::string data;
    std::size_t blob_index = 0;
};

// Stores the pending members as one bundle and points their blobs at it.
velmar::Status flush_bundle(std::vector<PendingMember>& pending, std::vector<velmar::Blob>& blobs,
                            std::vector<velmar::Bundle>& bundles, ObjectWriter& writer);

// Prints "packed {} blobs, {} bundles" to progress when done.
velmar::Result<PackResult> pack_objects(const std::vector<SourceFile>& files, const std::filesystem::path& output,
                                        const std::optional<std::filesystem::path>& upstream,
                                        const std::optional<std::filesystem::path>& hash_cache,
                                        std::FILE* progress = stderr);

}  // namespace kitpress
