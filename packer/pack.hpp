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
#include "common/workers.hpp"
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
// file is read straight into place, so each small file is read once and the bundle is hashed and written
// from one buffer.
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

    // Small files read side by side on the workers onto the end of the pending bytes, each where it lies
    // if all before it are kept, and named there.
    struct SideRead {
        const std::filesystem::path* path;
        std::uint64_t expected;  // size from its metadata
        std::uint64_t offset = 0;
        std::uint64_t got = 0;  // bytes read, up to one more than expected
        std::string id;         // when got == expected
        velmar::Status status;
    };
    void read_side_by_side(std::span<SideRead> files, velmar::Workers& workers);
    std::span<const std::uint8_t> bytes_of(const SideRead& file) const { return {data_ + file.offset, file.got}; }
    // The bytes of a file read side by side become the member named rel (moved down over files before it
    // that were not kept); the files after it stay where they were read.
    void keep(const SideRead& file, std::string rel, std::size_t blob_index);

    std::uint64_t bytes() const { return kept_; }
    bool empty() const { return members_.empty(); }
    // Stores the pending members as one bundle and points their blobs at it; with workers the bundle is
    // hashed on them.
    velmar::Status flush(std::vector<velmar::Blob>& blobs, std::vector<velmar::Bundle>& bundles,
                         ObjectWriter& writer, velmar::Workers* workers = nullptr);

private:
    void reserve(std::uint64_t total);

    std::uint8_t* data_ = nullptr;
    std::uint64_t capacity_ = 0;
    std::uint64_t kept_ = 0;  // bytes of the kept members
    std::uint64_t read_ = 0;  // bytes of the last read, after them
    std::vector<velmar::BundleMember> members_;
    std::vector<std::size_t> blob_indexes_;
};

// Prints "packed {} blobs, {} bundles" to progress when done.
velmar::Result<PackResult> pack_objects(const std::vector<SourceFile>& files, const std::filesystem::path& output,
                                        const std::optional<std::filesystem::path>& upstream,
                                        const std::optional<std::filesystem::path>& hash_cache,
                                        std::FILE* progress = stderr);

}  // namespace kitpress
