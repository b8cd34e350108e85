/*
 * Computes BLAKE3 digests along two routes that must agree. Blake3Hasher wraps the library's
 * incremental state and serves buffers and files read block by block. The piece functions rebuild
 * the BLAKE3 tree from the library's compression functions, so parts of one input can be hashed
 * independently and joined afterwards; only that last join marks the root. The id functions turn a
 * digest into prefixed hex text and back, and the file functions feed the incremental hasher from
 * a descriptor.
 */
#include "common/hash.hpp"

#include <blake3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "common/file_io.hpp"
#include "common/text.hpp"

namespace velmar {

// The header reserves raw bytes and does not include blake3.h, so this is where a library state
// that outgrew them stops the build instead of overrunning the object.
static_assert(sizeof(blake3_hasher) <= 2048, "hasher state buffer too small");

namespace {
blake3_hasher* as_hasher(unsigned char* p) { return reinterpret_cast<blake3_hasher*>(p); }
const blake3_hasher* as_hasher(const unsigned char* p) { return reinterpret_cast<const blake3_hasher*>(p); }
}  // namespace

// Placement new starts the hasher's lifetime inside state_ before the library fills it in. The
// state is a plain C struct, which is why the destructor has nothing to undo.
Blake3Hasher::Blake3Hasher() { blake3_hasher_init(new (state_) blake3_hasher); }
Blake3Hasher::~Blake3Hasher() = default;

void Blake3Hasher::update(const void* data, std::size_t size) { blake3_hasher_update(as_hasher(state_), data, size); }

Digest Blake3Hasher::finalize() const {
    Digest out{};
    blake3_hasher_finalize(as_hasher(state_), out.data(), out.size());
    return out;
}

void Blake3Hasher::reset() { blake3_hasher_reset(as_hasher(state_)); }

Digest blake3_digest(const void* data, std::size_t size) {
    Blake3Hasher h;
    h.update(data, size);
    return h.finalize();
}

namespace {

// The library's own compression functions (they pick the widest SIMD form the processor has); the
// public interface only hashes an input from its start.
extern "C" {
// C linkage carries no parameter types: a signature here that differs from the linked library's
// would still link and then pass wrong arguments.
void blake3_compress_in_place(std::uint32_t cv[8], const std::uint8_t block[64], std::uint8_t block_len,
                              std::uint64_t counter, std::uint8_t flags);
void blake3_hash_many(const std::uint8_t* const* inputs, std::size_t num_inputs, std::size_t blocks,
                      const std::uint32_t key[8], std::uint64_t counter, bool increment_counter, std::uint8_t flags,
                      std::uint8_t flags_start, std::uint8_t flags_end, std::uint8_t* out);
}

// These sizes, the flags and the start words are fixed by BLAKE3. Changing one gives digests that
// no longer match blake3_digest.
constexpr std::size_t kTreeChunk = 1024;
constexpr std::size_t kTreeBlock = 64;
constexpr std::uint8_t kChunkStart = 1, kChunkEnd = 2, kParent = 4, kRoot = 8;
constexpr std::uint32_t kIv[8] = {0x6A09E667u, 0xBB67AE85u, 0x3C6EF372u, 0xA54FF53Au,
                                  0x510E527Fu, 0x9B05688Cu, 0x1F83D9ABu, 0x5BE0CD19u};

// Writes each word lowest byte first whatever the processor's byte order: 0x6A09E667 becomes 67 E6
// 09 6A.
Blake3PieceValue value_bytes(const std::uint32_t words[8]) {
    Blake3PieceValue out;
    for (int i = 0; i < 8; ++i)
        for (int b = 0; b < 4; ++b) out[4 * i + b] = static_cast<std::uint8_t>(words[i] >> (8 * b));
    return out;
}

// Two 32-byte child values fill exactly one 64-byte block. Parents take counter 0, since their
// place in the tree shows only in which children they join. Passing kRoot in flags makes the
// result the digest itself, so it belongs to the topmost parent alone.
Blake3PieceValue parent_value(const Blake3PieceValue& left, const Blake3PieceValue& right, std::uint8_t flags) {
    std::uint8_t block[kTreeBlock];
    std::memcpy(block, left.data(), 32);
    std::memcpy(block + 32, right.data(), 32);
    std::uint32_t cv[8];
    std::memcpy(cv, kIv, sizeof cv);
    blake3_compress_in_place(cv, block, kTreeBlock, 0, kParent | flags);
    return value_bytes(cv);
}

// One chunk of 1 to 1024 bytes, never the root.
Blake3PieceValue chunk_value(const std::uint8_t* data, std::size_t size, std::uint64_t counter) {
    std::uint32_t cv[8];
    std::memcpy(cv, kIv, sizeof cv);
    // The value left in cv by one block is the input of the next, so blocks must go in order. A
    // chunk of 100 bytes takes two rounds, of 64 and 36 bytes; the second is padded with zeros but
    // passes its true length. A chunk of 64 bytes or fewer gets both the start and the end flag on
    // its single block.
    for (std::size_t at = 0; at < size; at += kTreeBlock) {
        std::uint8_t block[kTreeBlock] = {};
        const std::size_t len = std::min(kTreeBlock, size - at);
        std::memcpy(block, data + at, len);
        std::uint8_t flags = 0;
        if (at == 0) flags |= kChunkStart;
        if (at + len == size) flags |= kChunkEnd;
        blake3_compress_in_place(cv, block, static_cast<std::uint8_t>(len), counter, flags);
    }
    return value_bytes(cv);
}

// A whole subtree of a power-of-two number of chunks: the chunks side by side, then each level of
// parents side by side, as wide as the processor hashes.
Blake3PieceValue full_subtree_value(const std::uint8_t* data, std::size_t chunks, std::uint64_t counter) {
    // Has to stay a power of two. Since chunks is one too, each pass holds either all the chunks
    // or exactly 256 of them, and n halves evenly down to 1 below.
    constexpr std::size_t kGroup = 256;  // chunks per pass: a small stack array
    std::uint8_t values[2][kGroup * 32];
    const std::uint8_t* inputs[kGroup];
    std::vector<Blake3PieceValue> groups;
    for (std::size_t first = 0; first < chunks; first += kGroup) {
        std::size_t n = std::min(kGroup, chunks - first);
        for (std::size_t i = 0; i < n; ++i) inputs[i] = data + (first + i) * kTreeChunk;
        // The counter goes up by one per chunk, starting at this group's place in the whole input,
        // so the groups differ even where their bytes are equal.
        blake3_hash_many(inputs, n, kTreeChunk / kTreeBlock, kIv, counter + first, true, 0, kChunkStart, kChunkEnd,
                         values[0]);
        int level = 0;
        // The two buffers swap roles at each level, so parents are never written over children
        // still being read. Neighbouring 32-byte values lie side by side, so the 64 bytes at i *
        // 64 are already a parent's block. Four chunks give 2 values, then 1.
        for (; n > 1; n /= 2, level ^= 1) {
            for (std::size_t i = 0; i < n / 2; ++i) inputs[i] = values[level] + i * 64;
            blake3_hash_many(inputs, n / 2, 1, kIv, 0, false, kParent, 0, 0, values[level ^ 1]);
        }
        Blake3PieceValue v;
        std::memcpy(v.data(), values[level], 32);
        groups.push_back(v);
    }
    // Joins the group values pairwise in place: slot i is written after slots 2i and 2i + 1 were
    // read, and later pairs lie further on. 1024 chunks make 4 groups, then 2, then 1.
    while (groups.size() > 1) {
        for (std::size_t i = 0; i < groups.size() / 2; ++i) groups[i] = parent_value(groups[2 * i], groups[2 * i + 1], 0);
        groups.resize(groups.size() / 2);
    }
    return groups.front();
}

// Any subtree: its left side is the largest power-of-two number of chunks that leaves a byte for the right.
Blake3PieceValue subtree_value(const std::uint8_t* data, std::size_t size, std::uint64_t counter) {
    if (size <= kTreeChunk) return chunk_value(data, size, counter);
    const std::size_t chunks = (size + kTreeChunk - 1) / kTreeChunk;
    if (size % kTreeChunk == 0 && (chunks & (chunks - 1)) == 0) return full_subtree_value(data, chunks, counter);
    // The strict comparison keeps the right side from being empty. For 5000 bytes left grows to
    // 4096, leaving 904 bytes whose counter starts 4 chunks later. The left side is always a full
    // power of two, so only the right side can split unevenly again.
    std::size_t left = kTreeChunk;
    while (left * 2 < size) left *= 2;
    return parent_value(subtree_value(data, left, counter),
                        subtree_value(data + left, size - left, counter + left / kTreeChunk), 0);
}

// The same split as subtree_value, counted in pieces: 5 pieces divide into 4 and 1. It matches the
// tree of the whole input only because all pieces before the last have one power-of-two size.
// Inner calls pass 0, so the caller's flags reach the top parent alone.
Blake3PieceValue join(std::span<const Blake3PieceValue> pieces, std::uint8_t flags) {
    if (pieces.size() == 1) return pieces.front();
    std::size_t left = 1;
    while (left * 2 < pieces.size()) left *= 2;
    return parent_value(join(pieces.subspan(0, left), 0), join(pieces.subspan(left), 0), flags);
}

}  // namespace

// The offset becomes the number of the piece's first chunk, so a piece at 1 MiB starts counting at
// 1024. The offset must be the piece's true place in the input, or the joined digest differs.
Blake3PieceValue blake3_piece_value(const void* data, std::size_t size, std::uint64_t offset) {
    return subtree_value(static_cast<const std::uint8_t*>(data), size, offset / kTreeChunk);
}

Digest blake3_join_pieces(std::span<const Blake3PieceValue> pieces) {
    assert(pieces.size() >= 2);  // a lone piece's value is not its digest
    Digest out;
    const Blake3PieceValue root = join(pieces, kRoot);
    std::memcpy(out.data(), root.data(), out.size());
    return out;
}

std::string object_id_from_digest(const Digest& digest) {
    return std::string(kObjectIdPrefix) + to_hex(digest);
}

std::string object_id_of(std::span<const std::uint8_t> bytes) {
    return object_id_from_digest(blake3_digest(bytes.data(), bytes.size()));
}

std::string object_id_of(std::string_view bytes) {
    return object_id_from_digest(blake3_digest(bytes.data(), bytes.size()));
}

bool is_object_id(std::string_view id) {
    // The length is checked first, so the substr calls stay within the text. Uppercase hex is
    // refused below, which leaves each digest a single accepted spelling.
    if (id.size() != kObjectIdPrefix.size() + 64 || id.substr(0, 3) != kObjectIdPrefix) return false;
    for (char c : id.substr(3)) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

Result<Digest> hash_open_file(int fd) {
    constexpr std::size_t kBlock = 1 << 20;
    thread_local std::unique_ptr<unsigned char[]> buf(new unsigned char[kBlock]);
    Blake3Hasher h;
    for (off_t at = 0;;) {
        // Reads at its own offset, so the descriptor's position neither matters nor moves. A file
        // of exactly 1 MiB fills the first read and ends on a second one of 0 bytes, which adds
        // nothing to the hash.
        ssize_t n = ::pread(fd, buf.get(), kBlock, at);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error(std::strerror(errno));
        }
        h.update(buf.get(), static_cast<std::size_t>(n));
        at += n;
        // A regular file reads short only at its end: no second call just to learn that.
        if (static_cast<std::size_t>(n) < kBlock) break;
    }
    return h.finalize();
}

std::optional<Digest> digest_of_id(std::string_view id) {
    // This check is what allows the decoding result to be ignored: 64 hex digits fill the 32 bytes
    // exactly.
    if (!is_object_id(id)) return std::nullopt;
    Digest d{};
    (void)decode_hex(id.substr(kObjectIdPrefix.size()), d);
    return d;
}

Result<std::string> hash_file(const std::filesystem::path& path) {
    UniqueFd file;
    // A folder, a pipe or a device is no file to hash (and reading a pipe would wait for a writer).
    if (int err = open_regular(path, file)) return file_error(err).context("opening " + path.string());
    const int fd = file.get();
    constexpr std::size_t kBlock = 1 << 20;
    // One buffer per thread, kept: files are hashed one after another, often many small ones.
    thread_local std::unique_ptr<unsigned char[]> buf(new unsigned char[kBlock]);
    Blake3Hasher h;
    for (;;) {
        ssize_t n = ::read(fd, buf.get(), kBlock);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error(std::strerror(errno));  // a read failure is passed on bare
        }
        // Here only an empty read ends the file; a short one just leads to another read from the
        // descriptor's position.
        if (n == 0) break;
        h.update(buf.get(), static_cast<std::size_t>(n));
    }
    return object_id_from_digest(h.finalize());
}

}  // namespace velmar
