#include "packer/pack.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <unordered_map>

#include "common/file_io.hpp"
#include "common/hash.hpp"
#include "packer/fastcdc.hpp"
#include "packer/fsio.hpp"
#include "packer/hash_cache.hpp"
#include "packer/store.hpp"

namespace kitpress {

namespace fs = std::filesystem;

namespace {

velmar::Result<std::size_t> read_some(int fd, std::uint8_t* dst, std::size_t n) {
    for (;;) {
        ssize_t got = ::read(fd, dst, n);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return os_error(errno);
    }
}

struct ChunkedFile {
    std::string hash;
    std::vector<std::pair<std::string, std::uint64_t>> chunks;
};

bool same_version(const struct stat& a, const struct stat& b) {
    return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Reads the file once through the chunker, storing each chunk that no store holds yet. With `copy` the
// kernel copies each new chunk's range from the file; the bytes read are only hashed.
velmar::Result<ChunkedFile> chunk_pass(const fs::path& path, ObjectWriter& writer, fastcdc::ChunkBuffer& buffer,
                                       bool copy, bool& changed) {
    velmar::UniqueFd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) return os_error(errno);
    struct stat before {};
    if (::fstat(f.fd, &before) != 0) return os_error(errno);
    ::posix_fadvise(f.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    fastcdc::StreamChunker chunker([fd = f.fd](std::uint8_t* dst, std::size_t n) { return read_some(fd, dst, n); },
                                   buffer);
    ChunkedFile out;
    std::uint64_t offset = 0;
    for (;;) {
        auto next = chunker.next();
        if (!next.ok()) return std::move(next).error();
        if (!*next) break;
        auto& chunk = **next;
        const std::span<const std::uint8_t> parts[] = {chunk.first, chunk.second};
        std::optional<SourceRange> source;
        if (copy) source = SourceRange{f.fd, offset};
        auto stored = writer.put(chunk.id, parts, source);
        if (!stored.ok()) return std::move(stored).error();
        offset += chunk.size();
        out.chunks.emplace_back(std::move(chunk.id), chunk.size());
    }
    out.hash = chunker.whole_id();
    struct stat after {};
    changed = ::fstat(f.fd, &after) != 0 || !same_version(before, after);
    return out;
}

// A file that changed while its chunks were copied may have given the store other bytes than the ones
// hashed: those objects are dropped and the file is chunked again from the bytes read.
velmar::Result<ChunkedFile> chunk_file(const fs::path& path, ObjectWriter& writer, fastcdc::ChunkBuffer& buffer) {
    const std::size_t mark = writer.mark();
    bool changed = false;
    auto first = chunk_pass(path, writer, buffer, true, changed);
    if (!first.ok() || !changed) return first;
    writer.discard_since(mark);
    return chunk_pass(path, writer, buffer, false, changed);
}

}  // namespace

velmar::Status flush_bundle(std::vector<PendingMember>& pending, std::vector<velmar::Blob>& blobs,
                            std::vector<velmar::Bundle>& bundles, ObjectWriter& writer) {
    // The members are hashed and written in place, back to back, without one concatenated copy.
    velmar::Bundle bundle;
    velmar::Blake3Hasher hasher;
    std::vector<std::span<const std::uint8_t>> parts;
    parts.reserve(pending.size());
    std::uint64_t offset = 0;
    for (const auto& m : pending) {
        auto bytes = as_bytes(m.data);
        hasher.update(bytes);
        parts.push_back(bytes);
        bundle.members.push_back({m.rel, bytes.size(), offset});
        offset += bytes.size();
    }
    bundle.hash = velmar::object_id_from_digest(hasher.finalize());
    bundle.size = offset;
    auto stored = writer.put(bundle.hash, parts);
    if (!stored.ok()) return stored;
    for (const auto& m : pending) blobs[m.blob_index].bundle = bundle.hash;
    bundles.push_back(std::move(bundle));
    pending.clear();
    return {};
}

velmar::Result<PackResult> pack_objects(const std::vector<SourceFile>& files, const fs::path& output,
                                        const std::optional<fs::path>& upstream,
                                        const std::optional<fs::path>& hash_cache_path, std::FILE* progress) {
    const fs::path store = output / "store";
    auto loaded = load_hash_cache(hash_cache_path);
    if (!loaded.ok()) return std::move(loaded).error();
    HashCache cache = std::move(loaded).value();

    PackResult result;
    std::unordered_map<std::string, std::size_t> blob_of;
    std::vector<PendingMember> pending;
    std::uint64_t pending_bytes = 0;
    std::unique_ptr<fastcdc::ChunkBuffer> chunk_buffer;  // made on the first large file, then reused
    ObjectWriter writer(store, upstream);

    for (std::size_t i = 0; i < files.size(); ++i) {
        const SourceFile& file = files[i];
        struct stat st {};
        if (::stat(file.path.c_str(), &st) != 0) return os_error(errno);
        const auto size = static_cast<std::uint64_t>(st.st_size);
        // Every file keeps all its destinations, also where an overlay file has the same place: the
        // launcher writes them in list order, so the overlay's copy is the one left there.
        const auto dests = source_destinations(file);

        if (size <= kMaxSmallFile) {
            auto data = read_whole_file(file.path);
            if (!data.ok()) return std::move(data).error();
            std::string id = velmar::object_id_of(std::string_view(*data));
            if (auto it = blob_of.find(id); it != blob_of.end()) {
                auto& blob = result.blobs[it->second];
                blob.destinations.insert(blob.destinations.end(), dests.begin(), dests.end());
                continue;
            }
            // The size of the bytes actually read, so the manifest agrees with the bundle even if the
            // file changed since it was listed.
            const std::uint64_t read_size = data->size();
            result.blobs.push_back({id, read_size, std::nullopt, std::nullopt, dests});
            blob_of.emplace(id, result.blobs.size() - 1);
            pending.push_back({file.rel, std::move(data).value(), result.blobs.size() - 1});
            pending_bytes += read_size;
            if (pending_bytes >= kBundleFlushBytes) {
                auto flushed = flush_bundle(pending, result.blobs, result.bundles, writer);
                if (!flushed.ok()) return std::move(flushed).error();
                pending_bytes = 0;
            }
            continue;
        }

        auto key = cache_key(file);
        if (!key.ok()) return std::move(key).error();
        std::string hash;
        std::vector<std::string> chunk_ids;
        std::uint64_t blob_size = size;
        if (const CachedFile* cached = reusable_entry(cache, *key, store, upstream)) {
            hash = cached->hash;
            for (const auto& c : cached->chunks) chunk_ids.push_back(c.first);
        } else {
            if (!chunk_buffer) chunk_buffer = std::make_unique<fastcdc::ChunkBuffer>();
            auto chunked = chunk_file(file.path, writer, *chunk_buffer);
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
        auto flushed = flush_bundle(pending, result.blobs, result.bundles, writer);
        if (!flushed.ok()) return std::move(flushed).error();
    }
    // Every object on disk under its name before anything that names it is written.
    if (auto published = writer.publish(); !published.ok()) return std::move(published).error();
    if (hash_cache_path) {
        auto saved = save_hash_cache(*hash_cache_path, cache);
        if (!saved.ok()) return std::move(saved).error();
    }
    std::fprintf(progress, "packed %zu blobs, %zu bundles\n", result.blobs.size(), result.bundles.size());
    std::fflush(progress);
    return result;
}

}  // namespace kitpress
