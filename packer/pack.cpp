#include "packer/pack.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <unordered_map>

#include "common/file_io.hpp"
#include "common/hash.hpp"
#include "common/workers.hpp"
#include "packer/chunk_file.hpp"
#include "packer/fastcdc.hpp"
#include "packer/fsio.hpp"
#include "packer/hash_cache.hpp"
#include "packer/leftovers.hpp"
#include "packer/store.hpp"

namespace kitpress {

namespace fs = std::filesystem;

namespace {

velmar::Result<std::size_t> read_some(int fd, std::uint8_t* dst, std::size_t n) {
    for (;;) {
        ssize_t got = ::read(fd, dst, n);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return velmar::file_error(errno);
    }
}

// The chunkers' memory, made on the first large file that needs it and kept for the next ones.
struct ChunkMemory {
    std::unique_ptr<SegmentRing> ring;
    std::unique_ptr<fastcdc::ChunkBuffer> whole_chunks;  // for files that change while they are chunked
};

bool same_version(const struct stat& a, const struct stat& b) {
    return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Reads the file once through the chunker and writes each chunk from the bytes read: consistent even
// when the file changes meanwhile.
velmar::Result<ChunkedFile> chunk_as_read(const fs::path& path, ObjectWriter& writer, fastcdc::ChunkBuffer& buffer) {
    auto opened = open_for_reading(path);
    if (!opened.ok()) return std::move(opened).error();
    velmar::UniqueFd f = std::move(opened).value();
    ::posix_fadvise(f.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    fastcdc::StreamChunker chunker([fd = f.fd](std::uint8_t* dst, std::size_t n) { return read_some(fd, dst, n); },
                                   buffer, fastcdc::kPackerParams);
    ChunkedFile out;
    for (;;) {
        auto next = chunker.next();
        if (!next.ok()) return std::move(next).error();
        if (!*next) break;
        auto& chunk = **next;
        const std::span<const std::uint8_t> parts[] = {chunk.first, chunk.second};
        VELMAR_CHECK(writer.put(chunk.id, parts));
        out.chunks.emplace_back(std::move(chunk.id), chunk.size());
    }
    out.hash = chunker.whole_id();
    return out;
}

// A file that changed while it was chunked may have given the store other bytes than the ones hashed
// (the store copies each chunk from the file after hashing it): those objects are dropped and the file
// is chunked again, written from the bytes read.
velmar::Result<ChunkedFile> chunk_file(const fs::path& path, ObjectWriter& writer, velmar::Workers& workers,
                                       ChunkMemory& memory) {
    const std::size_t mark = writer.mark();
    bool redo = false;
    {
        struct stat before {};
        auto opened = open_for_reading(path, &before);
        if (!opened.ok()) return std::move(opened).error();
        velmar::UniqueFd f = std::move(opened).value();
        if (!memory.ring) memory.ring = std::make_unique<SegmentRing>(kFileSegment, ring_slots(workers.count()));
        bool shrank = false;
        auto chunked = chunk_in_parallel(
            f.fd, static_cast<std::uint64_t>(before.st_size), fastcdc::kPackerParams, workers, *memory.ring,
            [&](const std::string& id, std::uint64_t offset, std::uint64_t length) {
                return writer.copy_in(id, SourceRange{f.fd, offset, length});
            },
            shrank);
        struct stat after {};
        redo = shrank || ::fstat(f.fd, &after) != 0 || !same_version(before, after);
        if (!redo) return chunked;
    }
    writer.discard_since(mark);
    if (!memory.whole_chunks) memory.whole_chunks = std::make_unique<fastcdc::ChunkBuffer>();
    return chunk_as_read(path, writer, *memory.whole_chunks);
}

}  // namespace

namespace {

constexpr std::uint64_t kHugePage = 2u << 20;
// Room for a bundle just below the threshold and one more small file: the buffer never grows unless a
// file grew after its metadata was read.
constexpr std::uint64_t kPendingCapacity = (kBundleFlushBytes + kMaxSmallFile + 1 + kHugePage - 1) / kHugePage * kHugePage;
// Reads after the first, when a file turns out longer than its metadata said.
constexpr std::uint64_t kReadMore = 64 * 1024;
constexpr std::uint64_t kWritePiece = 64 * 1024;
// A bundle is hashed in pieces of this on the workers.
constexpr std::uint64_t kHashPiece = 1u << 20;
// Small files read side by side at most.
constexpr std::size_t kSideBySide = 4096;

}  // namespace

PendingBundle::PendingBundle() = default;
PendingBundle::~PendingBundle() { std::free(data_); }

void PendingBundle::reserve(std::uint64_t total) {
    if (total <= capacity_) return;
    // Doubling: a file that keeps growing while it is read costs copies in proportion to its size.
    const std::uint64_t cap = (std::max({total, kPendingCapacity, 2 * capacity_}) + kHugePage - 1) / kHugePage * kHugePage;
    auto* grown = static_cast<std::uint8_t*>(std::aligned_alloc(kHugePage, cap));
    if (!grown) throw std::bad_alloc();
    // Whole huge pages: a few faults per bundle instead of thousands.
    ::madvise(grown, cap, MADV_HUGEPAGE);
    if (kept_ + read_) std::memcpy(grown, data_, kept_ + read_);
    std::free(data_);
    data_ = grown;
    capacity_ = cap;
}

namespace {

// Reads from the start of the open file into dst: up to `want` bytes, and no call more once a read comes
// back short with `expected` bytes in (a regular file reads short only at its end).
velmar::Result<std::uint64_t> read_start(int fd, std::uint8_t* dst, std::uint64_t want, std::uint64_t expected) {
    std::uint64_t got = 0;
    while (got < want) {
        ssize_t n = ::read(fd, dst + got, static_cast<std::size_t>(want - got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return velmar::file_error(errno);
        }
        if (n == 0) break;
        got += static_cast<std::uint64_t>(n);
        if (got == expected) break;
    }
    return got;
}

}  // namespace

velmar::Result<std::span<const std::uint8_t>> PendingBundle::read_file(const fs::path& path,
                                                                      std::uint64_t expected_size) {
    read_ = 0;
    auto opened = open_for_reading(path);
    if (!opened.ok()) return std::move(opened).error();
    velmar::UniqueFd f = std::move(opened).value();
    // One byte more than expected: the read then comes back short at the end, and no second call is
    // needed to learn that.
    std::uint64_t want = expected_size + 1;
    for (;;) {
        reserve(kept_ + read_ + want);
        auto got = read_start(f.fd, data_ + kept_ + read_, want, read_ <= expected_size ? expected_size - read_ : 0);
        if (!got.ok()) return std::move(got).error();
        read_ += *got;
        if (*got < want) break;
        want = kReadMore;  // longer than its metadata said: read on until the end
    }
    return std::span<const std::uint8_t>(data_ + kept_, read_);
}

void PendingBundle::keep(std::string rel, std::size_t blob_index) {
    members_.push_back({std::move(rel), read_, kept_});
    blob_indexes_.push_back(blob_index);
    kept_ += read_;
    read_ = 0;
}

void PendingBundle::read_side_by_side(std::span<SideRead> files, velmar::Workers& workers) {
    read_ = 0;
    std::uint64_t end = kept_;
    for (auto& f : files) {
        f.offset = end;
        end += f.expected;
    }
    // The byte after the last file, read when it has grown.
    reserve(end + 1);
    workers.run(files.size(), [&](std::size_t k) {
        SideRead& f = files[k];
        auto opened = open_for_reading(*f.path);
        if (!opened.ok()) {
            f.status = std::move(opened).error();
            return;
        }
        velmar::UniqueFd fd = std::move(opened).value();
        // A file longer than its metadata said writes a byte over the next one's, which then is read
        // again too: the files after one that changed are taken one by one.
        auto got = read_start(fd.fd, data_ + f.offset, f.expected + 1, f.expected);
        if (!got.ok()) {
            f.status = std::move(got).error();
            return;
        }
        f.got = *got;
        if (f.got == f.expected) f.id = velmar::object_id_of(std::span<const std::uint8_t>(data_ + f.offset, f.got));
    });
}

void PendingBundle::keep(const SideRead& file, std::string rel, std::size_t blob_index) {
    if (file.offset != kept_) std::memmove(data_ + kept_, data_ + file.offset, file.got);
    read_ = file.got;
    keep(std::move(rel), blob_index);
}

velmar::Status PendingBundle::flush(std::vector<velmar::Blob>& blobs, std::vector<velmar::Bundle>& bundles,
                                    ObjectWriter& writer, velmar::Workers* workers) {
    velmar::Digest digest;
    const std::size_t pieces = static_cast<std::size_t>((kept_ + kHashPiece - 1) / kHashPiece);
    if (workers && pieces > 1) {
        std::vector<velmar::Blake3PieceValue> values(pieces);
        workers->run(pieces, [&](std::size_t i) {
            const std::uint64_t at = i * kHashPiece;
            values[i] = velmar::blake3_piece_value(data_ + at, static_cast<std::size_t>(std::min(kHashPiece, kept_ - at)), at);
        });
        digest = velmar::blake3_join_pieces(values);
    } else {
        digest = velmar::blake3_digest(data_, kept_);
    }
    std::string id = velmar::object_id_from_digest(digest);
    // Written in pieces of the size the kernel's own file-to-file copy moves at a time: the page cache
    // then takes the bytes in small pages, where one write of the whole bundle, asking it for the largest
    // ones, measured several times slower on the virtual machines this runs on (and no faster elsewhere).
    std::vector<std::span<const std::uint8_t>> parts;
    parts.reserve(static_cast<std::size_t>(kept_ / kWritePiece + 1));
    for (std::uint64_t at = 0; at < kept_; at += kWritePiece)
        parts.push_back({data_ + at, static_cast<std::size_t>(std::min(kWritePiece, kept_ - at))});
    VELMAR_CHECK(writer.put(id, parts));
    for (std::size_t index : blob_indexes_) blobs[index].bundle = id;
    bundles.push_back({std::move(id), kept_, std::move(members_)});
    members_.clear();
    blob_indexes_.clear();
    kept_ = 0;
    read_ = 0;
    return {};
}

velmar::Result<PackResult> pack_objects(const std::vector<SourceFile>& files, const fs::path& output,
                                        const std::optional<fs::path>& upstream,
                                        const std::optional<fs::path>& hash_cache_path, std::FILE* progress) {
    const fs::path store = output / "store";
    // A run killed earlier left its temporary files; one that failed removed its own.
    (void)remove_leftovers(output, hash_cache_path);
    auto loaded = load_hash_cache(hash_cache_path);
    if (!loaded.ok()) return std::move(loaded).error();
    HashCache cache = std::move(loaded).value();

    PackResult result;
    result.blobs.reserve(files.size());
    std::unordered_map<std::string, std::size_t> blob_of;
    blob_of.reserve(files.size());
    PendingBundle pending;
    velmar::Workers workers(velmar::processor_count());
    ChunkMemory chunk_memory;
    ObjectWriter writer(store, upstream);
    // Whatever ends the run early, the objects stored whole stay, under their names.
    struct KeepWhole {
        ObjectWriter& writer;
        bool done = false;
        ~KeepWhole() {
            if (!done) writer.keep_whole();
        }
    } keep_whole{writer};

    // A small file's bytes, just read onto the end of the pending bundle: a new content becomes a blob
    // of the bundle, whose destinations a repeated one joins. Every file keeps all its destinations, also
    // where an overlay file has the same place: the launcher writes them in list order, so the overlay's
    // copy is the one left there.
    auto add_small = [&](std::size_t i, std::span<const std::uint8_t> data, std::string id,
                         const std::function<void(std::string, std::size_t)>& keep) -> velmar::Status {
        auto dests = source_destinations(files[i]);
        if (auto it = blob_of.find(id); it != blob_of.end()) {
            auto& blob = result.blobs[it->second];
            blob.destinations.insert(blob.destinations.end(), dests.begin(), dests.end());
            return {};
        }
        // The size of the bytes actually read, so the manifest agrees with the bundle even if the file
        // changed since it was listed.
        result.blobs.push_back({id, data.size(), std::nullopt, std::nullopt, std::move(dests)});
        blob_of.emplace(std::move(id), result.blobs.size() - 1);
        keep(files[i].rel, result.blobs.size() - 1);
        if (pending.bytes() >= kBundleFlushBytes) return pending.flush(result.blobs, result.bundles, writer, &workers);
        return {};
    };

    std::vector<PendingBundle::SideRead> side;
    for (std::size_t i = 0; i < files.size();) {
        VELMAR_CHECK(writer.publish_due());
        const SourceFile& file = files[i];
        struct stat st {};
        if (::stat(file.path.c_str(), &st) != 0) return velmar::file_error(errno);
        const auto size = static_cast<std::uint64_t>(st.st_size);

        if (size <= kMaxSmallFile) {
            // This file and the small ones after it that the bundle takes before it is flushed are read
            // side by side, then taken in list order.
            side.clear();
            side.push_back({&file.path, size, 0, 0, {}, {}});
            std::uint64_t fill = pending.bytes() + size;
            for (std::size_t j = i + 1; j < files.size() && fill < kBundleFlushBytes && side.size() < kSideBySide; ++j) {
                struct stat next {};
                if (::stat(files[j].path.c_str(), &next) != 0 || static_cast<std::uint64_t>(next.st_size) > kMaxSmallFile) break;
                side.push_back({&files[j].path, static_cast<std::uint64_t>(next.st_size), 0, 0, {}, {}});
                fill += static_cast<std::uint64_t>(next.st_size);
            }
            pending.read_side_by_side(side, workers);
            for (std::size_t k = 0; k < side.size(); ++k) {
                const auto& read = side[k];
                if (!read.status.ok()) return read.status.error();
                if (read.got != read.expected) {
                    // Changed since it was listed: it and the files after it are read again one by one.
                    for (std::size_t m = k; m < side.size(); ++m) {
                        auto data = pending.read_file(*side[m].path, side[m].expected);
                        if (!data.ok()) return std::move(data).error();
                        VELMAR_CHECK(add_small(i + m, *data, velmar::object_id_of(*data),
                                               [&](std::string rel, std::size_t blob) { pending.keep(std::move(rel), blob); }));
                    }
                    break;
                }
                VELMAR_CHECK(add_small(i + k, pending.bytes_of(read), read.id, [&](std::string rel, std::size_t blob) {
                    pending.keep(read, std::move(rel), blob);
                }));
            }
            i += side.size();
            continue;
        }

        ++i;
        auto dests = source_destinations(file);
        auto key = cache_key(file);
        if (!key.ok()) return std::move(key).error();
        std::string hash;
        std::vector<std::string> chunk_ids;
        std::uint64_t blob_size = size;
        if (const CachedFile* cached = reusable_entry(cache, *key, store, upstream)) {
            hash = cached->hash;
            for (const auto& c : cached->chunks) chunk_ids.push_back(c.first);
        } else {
            auto chunked = chunk_file(file.path, writer, workers, chunk_memory);
            if (!chunked.ok()) return std::move(chunked).error();
            hash = chunked->hash;
            blob_size = 0;
            for (const auto& c : chunked->chunks) {
                chunk_ids.push_back(c.first);
                blob_size += c.second;
            }
            cache.insert_or_assign(*key, CachedFile{hash, std::move(chunked->chunks)});
        }
        if (auto it = blob_of.find(hash); it != blob_of.end()) {
            auto& blob = result.blobs[it->second];
            blob.destinations.insert(blob.destinations.end(), dests.begin(), dests.end());
            continue;
        }
        result.blobs.push_back({hash, blob_size, std::move(chunk_ids), std::nullopt, dests});
        blob_of.emplace(std::move(hash), result.blobs.size() - 1);
    }
    if (!pending.empty()) {
        auto flushed = pending.flush(result.blobs, result.bundles, writer, &workers);
        if (!flushed.ok()) return std::move(flushed).error();
    }
    // Every object on disk under its name before anything that names it is written.
    if (auto published = writer.publish(); !published.ok()) return std::move(published).error();
    keep_whole.done = true;
    if (hash_cache_path) {
        auto saved = save_hash_cache(*hash_cache_path, cache);
        if (!saved.ok()) return std::move(saved).error();
    }
    std::fprintf(progress, "packed %zu blobs, %zu bundles\n", result.blobs.size(), result.bundles.size());
    std::fflush(progress);
    return result;
}

}  // namespace kitpress
