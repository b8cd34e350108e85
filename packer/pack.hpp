#pragma once
// Packing: small files into bundles, large files into content-defined chunks, every object stored once.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/hash.hpp"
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

// The small contents waiting for their bundle, back to back in one buffer that is the bundle's bytes: a
// file is read straight into place, and a new content is fed to the bundle's hasher while it is still in
// cache, so each small file is read once and the bundle is written from one buffer.
class PendingBundle {
public:
    PendingBundle();
    ~PendingBundle();
    PendingBundle(const PendingBundle&) = delete;
    PendingBundle& operator=(const PendingBundle&) = delete;

    // Reads the file at path (expected_size from its metadata) onto the end of the pending bytes and
    // returns them; they stay there only if keep() follows before the next read.
    velmar::Result<std::span<const std::uint8_t>> read_file(const std::filesystem::path& path,
                                                            std::uint64_t expected_size);
    // The bytes of the last read become the member named rel of the blob at blob_index.
    void keep(std::string rel, std::size_t blob_index);
    std::uint64_t bytes() const { return kept_; }
    bool empty() const { return members_.empty(); }
    // Stores the pending members as one bundle and points their blobs at it.
    velmar::Status flush(std::vector<velmar::Blob>& blobs, std::vector<velmar::Bundle>& bundles,
                         ObjectWriter& writer);

private:
    void reserve(std::uint64_t total);

    std::uint8_t* data_ = nullptr;
    std::uint64_t capacity_ = 0;
    std::uint64_t kept_ = 0;  // bytes of the kept members
    std::uint64_t read_ = 0;  // bytes of the last read, after them
    std::vector<velmar::BundleMember> members_;
    std::vector<std::size_t> blob_indexes_;
    velmar::Blake3Hasher hasher_;
};

// Prints "packed {} blobs, {} bundles" to progress when done.
velmar::Result<PackResult> pack_objects(const std::vector<SourceFile>& files, const std::filesystem::path& output,
                                        const std::optional<std::filesystem::path>& upstream,
                                        const std::optional<std::filesystem::path>& hash_cache,
                                        std::FILE* progress = stderr);

}  // namespace kitpress
