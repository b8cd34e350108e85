#pragma once
// Large files chunked on all workers, read once. Each worker reads segments of the file into a ring they
// share, finds the cut candidates in them and hashes them as pieces of the whole file's hash; the cuts
// follow front to back as segments come in, and each chunk is hashed in pieces out of the ring by any
// worker and handed to the store. The ring holds a few segments per worker, whatever the file's size.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/workers.hpp"
#include "packer/fastcdc.hpp"

namespace kitpress {

struct ChunkedFile {
    std::string hash;
    std::vector<std::pair<std::string, std::uint64_t>> chunks;  // id and length, in file order
};

// The memory segments are read into, kept for the next files: `slots` segments back to back, and room
// for a copy of the first after them.
class SegmentRing {
public:
    // segment: a power of two of at least 1 KiB; slots: at least 3.
    SegmentRing(std::size_t segment, std::size_t slots);
    std::size_t segment() const { return segment_; }
    std::size_t slots() const { return slots_; }
    std::uint8_t* data() { return data_.get(); }

private:
    std::size_t segment_, slots_;
    std::unique_ptr<std::uint8_t[]> data_;
};

inline constexpr std::size_t kFileSegment = 1u << 20;
// A segment per worker to read and the few behind them that chunks are still hashed from; on a machine of
// many processors the ring stays small and the workers beyond its slots hash and store.
inline std::size_t ring_slots(std::size_t workers) { return std::min<std::size_t>(workers, 12) + 3; }

// Stores a chunk named id from the file's bytes [offset, offset + length); called on any worker.
using StoreChunk = std::function<velmar::Status(const std::string& id, std::uint64_t offset, std::uint64_t length)>;

// Chunks the first `size` bytes of the open file fd. When the file turns out shorter, the error comes
// with `shrank` set.
velmar::Result<ChunkedFile> chunk_in_parallel(int fd, std::uint64_t size, const fastcdc::Params& params,
                                              velmar::Workers& workers, SegmentRing& ring, const StoreChunk& store,
                                              bool& shrank);

}  // namespace kitpress
