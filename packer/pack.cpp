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

// Reads the file once through the chunker, storing each chunk that no store holds yet.
velmar::Result<ChunkedFile> chunk_file(const fs::path& path, const fs::path& store,
                                       const std::optional<fs::path>& upstream, fastcdc::ChunkBuffer& buffer) {
    velmar::UniqueFd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) return os_error(errno);
    ::posix_fadvise(f.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    fastcdc::StreamChunker chunker([fd = f.fd](std::uint8_t* dst, std::size_t n) { return read_some(fd, dst, n); },
                                   buffer);
    ChunkedFile out;
    for (;;) {
        auto next = chunker.next();
        if (!next.ok()) return std::move(next).error();
        if (!*next) break;
        auto& chunk = **next;
        const std::span<const std::uint8_t> parts[] = {chunk.first, chunk.second};
        auto stored = put_object(store, chunk.id, parts, upstream);
        if (!stored.ok()) return std::move(stored).error();
        out.chunks.emplace_back(std::move(chunk.id), chunk.size());
    }
    out.hash = chunker.whole_id();
    return out;
}

}  // namespace

velmar::Status flush_bundle(std::vector<PendingMember>& pending, std::vector<velmar::Blob>& blobs,
                            std::vector<velmar::Bundle>& bundles, const fs::path& store,
                            const std::optional<fs::path>& upstream) {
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
    auto stored = put_object(store, bundle.hash, parts, upstream);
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

    const auto destinations = resolve_destinations(files);
    PackResult result;
    std::unordered_map<std::string, std::size_t> blob_of;
    std::vector<PendingMember> pending;
    std::uint64_t pending_bytes = 0;
    std::unique_ptr<fastcdc::ChunkBuffer> chunk_buffer;  // made on the first large file, then reused

    for (std::size_t i = 0; i < files.size(); ++i) {
        const SourceFile& file = files[i];
        // A file whose every place is taken by a later overlay file is not part of the release.
        if (destinations[i].empty()) continue;
        struct stat st {};
        if (::stat(file.path.c_str(), &st) != 0) return os_error(errno);
        const auto size = static_cast<std::uint64_t>(st.st_size);
        const auto& dests = destinations[i];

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
                auto flushed = flush_bundle(pending, result.blobs, result.bundles, store, upstream);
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
            auto chunked = chunk_file(file.path, store, upstream, *chunk_buffer);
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
        auto flushed = flush_bundle(pending, result.blobs, result.bundles, store, upstream);
        if (!flushed.ok()) return std::move(flushed).error();
    }
    if (hash_cache_path) {
        auto saved = save_hash_cache(*hash_cache_path, cache);
        if (!saved.ok()) return std::move(saved).error();
    }
    std::fprintf(progress, "packed %zu blobs, %zu bundles\n", result.blobs.size(), result.bundles.size());
    std::fflush(progress);
    return result;
}

}  // namespace kitpress
