#pragma once
// Content-defined chunking: FastCDC in its 2020 form (two bytes per step, normalized masks) with the
// standard gear table, so chunk boundaries, and with them chunk ids, match every other implementation.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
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

// Cuts a stream into chunks while holding at most max_size bytes of it: the buffer is a ring, so a chunk
// may come back as two segments.
class StreamChunker {
public:
    // Fills up to n bytes at dst; returns how many (0 at the end of the input) or the read error.
    using Reader = std::function<velmar::Result<std::size_t>(std::uint8_t* dst, std::size_t n)>;

    struct Chunk {
        std::span<const std::uint8_t> first;
        std::span<const std::uint8_t> second;
        std::size_t size() const { return first.size() + second.size(); }
    };

    explicit StreamChunker(Reader reader, const Params& params = kPackerParams);

    // The next chunk (valid until the next call), or none at the end of the input.
    velmar::Result<std::optional<Chunk>> next();

private:
    velmar::Status fill();

    Reader reader_;
    Params params_;
    std::vector<std::uint8_t> ring_;
    std::size_t head_ = 0;  // ring index of the window's first byte
    std::size_t len_ = 0;   // bytes in the window
    std::size_t consumed_ = 0;  // bytes of the last chunk handed out, dropped on the next call
    bool eof_ = false;
};

}  // namespace kitpress::fastcdc
