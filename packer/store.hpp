#pragma once
// The content-addressed object store: <store>/<first two hex digits>/<64 hex digits>.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/error.hpp"
#include "common/file_io.hpp"

namespace kitpress {

// The id's hex digits: every leading "b3:" removed.
std::string_view object_hex(std::string_view id);
std::filesystem::path object_file(const std::filesystem::path& store, std::string_view id);

// Whether the store holds the object as this run would write it: a regular file of its length (a link
// is not followed). Anything else at its path (an empty or cut file, a folder, a link, a pipe) does not
// count, in the output store (it is written again) as in the upstream one (the object goes to the output
// store); the content is not read.
bool holds_object(const std::filesystem::path& store, std::string_view id, std::uint64_t size);

// Where an object's bytes lie in a file, so that the kernel can copy them without passing them through
// this process.
struct SourceRange {
    int fd = -1;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// The objects of one run. Each is written to "<hex>.tmp" without a flush of its own; publish() flushes
// the store once, renames every object into place and flushes the renames, so that an object is never
// found under its name before its bytes are on disk, and the manifest written after it names only
// durable objects. publish_due() does the same now and then while the run goes on, so that what a run
// stored stays stored when it fails or is killed later; keep_whole() ends a failed run: the whole
// objects are published, and what cannot be is removed, as the writer's end removes whatever it did
// not publish. put and copy_in may be called from several threads at once; the publishing calls only
// while neither runs.
class ObjectWriter {
public:
    ObjectWriter(std::filesystem::path store, std::optional<std::filesystem::path> upstream);
    ~ObjectWriter();
    ObjectWriter(const ObjectWriter&) = delete;
    ObjectWriter& operator=(const ObjectWriter&) = delete;

    // Nothing is written when the upstream store or the store holds the object (holds_object), or when
    // this run already wrote it.
    velmar::Status put(std::string_view id, std::span<const std::span<const std::uint8_t>> parts);
    // The same, with the bytes copied from a range of a file: by the kernel, or through a buffer where
    // the file systems cannot copy between these files. Returns once the bytes are written to the disk
    // (flushed now and then): meant for workers, which keep the disk busy while others compute.
    velmar::Status copy_in(std::string_view id, SourceRange source);
    // Forgets what was written since `mark` (the number of objects written before it): their temporary
    // files are removed and they are not published.
    std::size_t mark() const { return pending_.size(); }
    void discard_since(std::size_t mark);
    velmar::Status publish();
    velmar::Status publish_due();
    void keep_whole();
    static constexpr std::uint64_t kPublishEvery = 256u << 20;

private:
    // Whether the object of `size` bytes needs writing; creates its folder, clears a folder standing at its
    // path and claims the object for this caller when it does (given back with unclaim when the write
    // fails).
    velmar::Result<bool> needs_writing(std::string_view id, std::uint64_t size, std::string& hex,
                                       std::filesystem::path& target);
    void unclaim(const std::string& hex);
    // The object's temporary file opened for writing, claimed; an empty guard when it needs no writing.
    velmar::Result<velmar::UniqueFd> open_pending(std::string_view id, std::uint64_t size, std::string& hex,
                                                  std::filesystem::path& target, std::filesystem::path& tmp);
    // Flushes nothing but starts the object's write-back, closes it and records it for publish().
    enum class WriteBack { background, wait };
    velmar::Status finish(velmar::UniqueFd& out, std::string hex, std::filesystem::path tmp, std::filesystem::path target,
                          WriteBack write_back, std::uint64_t size);
    // Whether the caller, having written size bytes out, flushes the disk now (one caller at a time).
    bool flush_due(std::uint64_t size);
    // Flushes the store and renames the pending objects into place; with last_flush the renames are
    // flushed too.
    velmar::Status publish_pending(bool last_flush);
    static constexpr std::uint64_t kFlushEvery = 256u << 20;

    struct Pending {
        std::string hex;
        std::filesystem::path tmp, target;
    };
    std::filesystem::path store_;
    std::optional<std::filesystem::path> upstream_;
    std::mutex m_;  // guards pending_, written_, copy_works_ and the flush counts
    std::vector<Pending> pending_;
    std::uint64_t pending_bytes_ = 0;
    std::unordered_set<std::string> written_;  // claimed by this run
    bool copy_works_ = true;
    std::uint64_t unflushed_ = 0;  // bytes written out since the last flush begun
    bool flushing_ = false;
};

// One object stored and published on its own.
velmar::Status put_object(const std::filesystem::path& store, std::string_view id,
                          std::span<const std::span<const std::uint8_t>> parts,
                          const std::optional<std::filesystem::path>& upstream);

}  // namespace kitpress
