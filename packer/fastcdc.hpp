#pragma once
// Content-defined chunking: FastCDC in its 2020 form (two bytes per step, normalized masks) with the
// standard gear table, so chunk boundaries, and with them chunk ids, match every other implementation.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace kitpress::fastcdc {

// Mask table indexed by bit count (5..25); the other slots are unused.
extern const std::array<std::uint64_t, 26> kMasks;
extern const std::array<std::uint64_t, 256> kGear;

struct Params {
    std::size_t min_size;
    std::size_t avg_size;
    std::size_t max_size;
    unsigned level;  // normalization level
};

// What the packer cuts large files with.
inline constexpr Params kPackerParams{1u << 20, 4u << 20, 16u << 20, 1};

// bits = round(log2(avg_size)).
unsigned average_bits(std::size_t avg_size);

// Length of the first chunk of a window of bytes given as two consecutive segments (the second may be
// empty). The window is the next max_size bytes of the input, or all that is left of it.
std::size_t cut_point(std::span<const std::uint8_t> first, std::span<const std::uint8_t> second,
                      const Params& params);
inline std::size_t cut_point(std::span<const std::uint8_t> window, const Params& params) {
    return cut_point(window, {}, params);
}

// The cut search in two steps, so that the first can run on many threads at once: the gear hash at a
// position depends only on the 64 bytes up to it, so each stretch of an input is searched on its own for
// the positions where a mask hits, and one quick pass then picks the cuts among them, hashing afresh
// only the first positions after each chunk's start (where the search starts its hash from zero).
struct Candidate {
    std::uint64_t pos;
    bool small;  // the hash meets the mask used up to the average size there
    bool large;  // the hash meets the mask used after it
    bool operator==(const Candidate&) const = default;
};

// The bytes a stretch's search needs before its first position (fewer at the input's start).
inline constexpr std::size_t kHashLeadIn = 63;

// Appends the candidates among input positions [at, at + data.size()) in position order; lead holds the
// min(at, kHashLeadIn) input bytes before them.
void find_candidates(std::span<const std::uint8_t> data, std::span<const std::uint8_t> lead, std::uint64_t at,
                     const Params& params, std::vector<Candidate>& out);

// Fills n bytes from input position pos.
using ReadAt = std::function<velmar::Status(std::uint64_t pos, std::uint8_t* dst, std::size_t n)>;

// Picks the cuts of an input of known size as its candidates become known, front to back: the same
// chunks as cut_point gives chunk after chunk.
class CutSelector {
public:
    CutSelector(std::uint64_t size, const Params& params);
    // The candidates of the next stretch of the input, in position order.
    void add(std::span<const Candidate> candidates);
    // Appends the lengths of the chunks that end where every candidate below `known` has been added;
    // reads the few bytes it hashes afresh.
    velmar::Status advance(std::uint64_t known, const ReadAt& read, std::vector<std::uint64_t>& lengths);
    // Where the chunk not yet cut starts; the input's size once all are.
    std::uint64_t open_chunk() const { return chunk_; }

private:
    std::uint64_t size_;
    Params params_;
    std::uint64_t mask_s_, mask_l_;
    std::uint64_t chunk_ = 0;
    bool fresh_done_ = false;  // the open chunk's first positions are tested
    std::vector<Candidate> candidates_;
    std::size_t next_ = 0;  // the first candidate not yet passed
};

// All cuts at once, from all candidates.
velmar::Result<std::vector<std::uint64_t>> select_cuts(std::uint64_t size, std::span<const Candidate> candidates,
                                                       const Params& params, const ReadAt& read);

// The memory a stream is cut in, kept by the caller so that consecutive files reuse it: room for one
// maximal chunk plus one read block when the chunks' bytes are kept, else a few read blocks.
class ChunkBuffer {
public:
    static constexpr std::size_t kReadBlock = 256 * 1024;
    static constexpr std::size_t kStreamRing = 4 * kReadBlock;
    enum class Holds { whole_chunks, stream };
    explicit ChunkBuffer(const Params& params = kPackerParams, Holds holds = Holds::whole_chunks);
    ~ChunkBuffer();
    ChunkBuffer(const ChunkBuffer&) = delete;
    ChunkBuffer& operator=(const ChunkBuffer&) = delete;
    std::uint8_t* data() { return data_; }
    std::size_t size() const { return size_; }

private:
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

// Cuts a stream into chunks and names them in one pass: each block is read into a ring, scanned for a
// cut and fed to the chunk's and the whole stream's BLAKE3 hashers while it is still in cache. Holds at
// most one maximal chunk and one read block of the stream, or only a read block or two when chunks are
// not kept.
class StreamChunker {
public:
    // Fills up to n bytes at dst; returns how many (0 at the end of the input) or the read error.
    using Reader = std::function<velmar::Result<std::size_t>(std::uint8_t* dst, std::size_t n)>;

    struct Chunk {
        // The chunk's bytes, in two parts when it wraps the ring; both empty when chunks are not kept.
        std::span<const std::uint8_t> first;
        std::span<const std::uint8_t> second;
        std::size_t length = 0;
        std::string id;  // "b3:" + hex of its BLAKE3 hash
        std::size_t size() const { return length; }
    };

    // Without keep_chunks a chunk's bytes are only scanned and hashed, and the ring is reused as soon as
    // they are (a stream buffer is enough); the caller then stores the chunk from the source itself.
    StreamChunker(Reader reader, ChunkBuffer& buffer, const Params& params = kPackerParams, bool keep_chunks = true);
    ~StreamChunker();

    // The next chunk (its bytes valid until the next call), or none at the end of the input.
    velmar::Result<std::optional<Chunk>> next();
    // Once next() has returned none: the id of the whole stream.
    std::string whole_id() const;

private:
    struct State;
    std::unique_ptr<State> s_;
};

}  // namespace kitpress::fastcdc
