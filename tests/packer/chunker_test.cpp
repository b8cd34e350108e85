// The chunker against the published FastCDC 2020 test vector, and its tables against the published ones;
// the cut search in two steps and the chunker on many workers against the one-pass chunker.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "common/file_io.hpp"
#include "common/hash.hpp"
#include "common/workers.hpp"
#include "packer/chunk_file.hpp"
#include "packer/fastcdc.hpp"
#include "tests/support/foundation_fixtures.hpp"

namespace {

using kitpress::fastcdc::cut_point;
using kitpress::fastcdc::kPackerParams;
using kitpress::fastcdc::StreamChunker;

// 41,943,040 bytes of SplitMix64 output (seed 1), each word little-endian.
std::vector<std::uint8_t> splitmix_bytes(std::size_t n, std::uint64_t seed) {
    std::vector<std::uint8_t> out(n);
    std::uint64_t state = seed;
    for (std::size_t i = 0; i < n; i += 8) {
        state += 0x9E3779B97F4A7C15ull;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        for (std::size_t b = 0; b < 8 && i + b < n; ++b) out[i + b] = static_cast<std::uint8_t>(z >> (8 * b));
    }
    return out;
}

struct VectorChunk {
    std::size_t offset;
    std::size_t length;
    const char* id;
};

const VectorChunk kVector[] = {
    {0, 4585015, "b3:97bcf7a0a696f459799f110410dbc0a565dea50b3271c4e988ef2cf9c3f07740"},
    {4585015, 11685730, "b3:7dc08486f8cc4b2f1a89aa682766b103263cd69b2958e520913bf9e8a7c66cd8"},
    {16270745, 2046928, "b3:e2a8adda5a664692fa8661121035b8cdab205877f3a604c10045ba14678aef2d"},
    {18317673, 1814353, "b3:b7ea463be88dd233523166f56e0e240fba48f657f0a783f800a31d5bad3d0822"},
    {20132026, 8133049, "b3:a6e5ec614ab5f785a1499d77c965db14b12116ff1bab29359e8a4f9a7ebea79c"},
    {28265075, 6483977, "b3:692383c737c87d322004daabcfaa1cc46c76b6fce915e5aa093596d85829e39d"},
    {34749052, 1336368, "b3:3838aa46a3f39c325b498ba77d6a4d1dacb94f931f218593f280c10593ba4567"},
    {36085420, 5857620, "b3:47fcace087e556708db2d4ebcea5588d9fccccf96e79e546677e04f011885a4c"},
};
constexpr std::size_t kVectorSize = 41943040;
constexpr const char* kVectorFileId = "b3:279fcb150a2a6ef19b7997f28d052427ae69ff5853a4210a15571c81f0a64b1b";

const std::vector<std::uint8_t>& vector_input() {
    static const std::vector<std::uint8_t> data = splitmix_bytes(kVectorSize, 1);
    return data;
}

TEST(Chunker, VectorInputIsTheDocumentedStream) {
    const auto& data = vector_input();
    const std::uint8_t head[] = {0xc1, 0x5c, 0x02, 0x89, 0xec, 0x2d, 0x0a, 0x91};
    EXPECT_EQ(0, std::memcmp(data.data(), head, sizeof head));
    EXPECT_EQ(velmar::object_id_of(std::span<const std::uint8_t>(data)), kVectorFileId);
}

// Streams the vector through the chunker with reads of at most the given size: the boundaries, the chunk
// ids and the whole-stream id made from the same bytes must all match.
// Without keep_chunks the chunks' bytes are not handed out, and the chunker runs in a small stream ring.
void check_stream(std::size_t read_size, bool keep_chunks = true) {
    const auto& data = vector_input();
    std::size_t pos = 0;
    using Holds = kitpress::fastcdc::ChunkBuffer::Holds;
    kitpress::fastcdc::ChunkBuffer buffer(kPackerParams, keep_chunks ? Holds::whole_chunks : Holds::stream);
    StreamChunker chunker(
        [&](std::uint8_t* dst, std::size_t n) -> velmar::Result<std::size_t> {
            std::size_t k = std::min({n, read_size, data.size() - pos});
            std::memcpy(dst, data.data() + pos, k);
            pos += k;
            return k;
        },
        buffer, kPackerParams, keep_chunks);
    std::size_t offset = 0;
    std::size_t index = 0;
    for (;;) {
        auto next = chunker.next();
        ASSERT_TRUE(next.ok()) << next.error().full();
        if (!*next) break;
        const auto& c = **next;
        ASSERT_LT(index, std::size(kVector));
        EXPECT_EQ(offset, kVector[index].offset) << "chunk " << index;
        EXPECT_EQ(c.size(), kVector[index].length) << "chunk " << index;
        EXPECT_EQ(c.id, kVector[index].id) << "chunk " << index;
        if (!keep_chunks) {
            EXPECT_TRUE(c.first.empty() && c.second.empty());
            offset += c.size();
            ++index;
            continue;
        }
        velmar::Blake3Hasher h;
        h.update(c.first);
        h.update(c.second);
        EXPECT_EQ(velmar::object_id_from_digest(h.finalize()), c.id) << "chunk " << index;
        EXPECT_EQ(0, std::memcmp(c.first.data(), data.data() + offset, c.first.size()));
        EXPECT_EQ(0, std::memcmp(c.second.data(), data.data() + offset + c.first.size(), c.second.size()));
        offset += c.size();
        ++index;
    }
    EXPECT_EQ(index, std::size(kVector));
    EXPECT_EQ(offset, kVectorSize);
    EXPECT_EQ(chunker.whole_id(), kVectorFileId);
}

// Full blocks, and odd-sized short reads that put chunk ends and ring seams at odd offsets.
TEST(Chunker, StreamReproducesTheVector) {
    for (bool keep : {true, false}) {
        check_stream(std::size_t{1} << 30, keep);
        check_stream(99'991, keep);
        check_stream(1, keep);
    }
}

// Stream and whole-window cuts agree on short tails, odd lengths included, where the last byte's test
// depends on knowing it is last.
TEST(Chunker, StreamAgreesWithWindowCutsOnTails) {
    const auto& data = vector_input();
    const kitpress::fastcdc::Params small{64, 256, 1024, 1};
    kitpress::fastcdc::ChunkBuffer whole(small);
    kitpress::fastcdc::ChunkBuffer stream(small, kitpress::fastcdc::ChunkBuffer::Holds::stream);
    for (std::size_t n : {0, 1, 63, 64, 65, 255, 256, 257, 1023, 1024, 1025, 4095, 4096, 4097, 77777}) {
        std::vector<std::size_t> expected;
        for (std::span<const std::uint8_t> rest(data.data(), n); !rest.empty();) {
            std::size_t cut = cut_point(rest.subspan(0, std::min(rest.size(), small.max_size)), small);
            expected.push_back(cut);
            rest = rest.subspan(cut);
        }
        for (std::size_t read_size : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 20})
        for (bool keep : {true, false}) {
            std::size_t pos = 0;
            StreamChunker chunker(
                [&](std::uint8_t* dst, std::size_t want) -> velmar::Result<std::size_t> {
                    std::size_t k = std::min({want, read_size, n - pos});
                    std::memcpy(dst, data.data() + pos, k);
                    pos += k;
                    return k;
                },
                keep ? whole : stream, small, keep);
            std::vector<std::size_t> got;
            for (;;) {
                auto next = chunker.next();
                ASSERT_TRUE(next.ok());
                if (!*next) break;
                got.push_back((*next)->size());
            }
            EXPECT_EQ(got, expected) << "n=" << n << " read=" << read_size << " keep=" << keep;
            EXPECT_EQ(chunker.whole_id(), velmar::object_id_of(std::span<const std::uint8_t>(data.data(), n)));
        }
    }
}

TEST(Chunker, ReadErrorEndsTheStream) {
    kitpress::fastcdc::ChunkBuffer buffer;
    StreamChunker chunker([](std::uint8_t*, std::size_t) -> velmar::Result<std::size_t> { return velmar::Error("Input/output error"); },
                          buffer);
    auto next = chunker.next();
    ASSERT_FALSE(next.ok());
    EXPECT_EQ(next.error().message(), "Input/output error");
}

TEST(Chunker, WholeBufferCutsMatchTheVector) {
    const auto& data = vector_input();
    std::span<const std::uint8_t> rest(data);
    for (const auto& expected : kVector) {
        auto window = rest.subspan(0, std::min(rest.size(), kPackerParams.max_size));
        ASSERT_EQ(cut_point(window, kPackerParams), expected.length);
        rest = rest.subspan(expected.length);
    }
    EXPECT_TRUE(rest.empty());
}

// Splitting a window into two segments anywhere never moves its cut.
TEST(Chunker, SegmentSeamDoesNotMoveTheCut) {
    const auto& data = vector_input();
    std::span<const std::uint8_t> window(data.data() + kVector[1].offset, kPackerParams.max_size);
    const std::size_t whole = cut_point(window, kPackerParams);
    ASSERT_EQ(whole, kVector[1].length);
    for (std::size_t seam : {std::size_t{0}, std::size_t{1}, std::size_t{1} << 20, (std::size_t{1} << 20) + 1,
                             std::size_t{4} << 20, whole - 1, whole, whole + 1, window.size()}) {
        EXPECT_EQ(cut_point(window.subspan(0, seam), window.subspan(seam), kPackerParams), whole) << seam;
    }
}

// The published form, step by step: two bytes per step, the first added as GEAR_LS and tested against
// the mask shifted left by one.
std::size_t reference_cut(std::span<const std::uint8_t> w, const kitpress::fastcdc::Params& p) {
    using kitpress::fastcdc::kGear;
    const std::size_t n = w.size();
    if (n <= p.min_size) return n;
    const std::size_t remaining = std::min(n, p.max_size);
    const std::size_t center = n < p.avg_size ? n : p.avg_size;
    const unsigned bits = kitpress::fastcdc::average_bits(p.avg_size);
    const std::uint64_t masks[2] = {kitpress::fastcdc::kMasks[bits + p.level], kitpress::fastcdc::kMasks[bits - p.level]};
    const std::size_t ends[2] = {center / 2, remaining / 2};
    std::uint64_t hash = 0;
    std::size_t i = p.min_size / 2;
    for (int phase = 0; phase < 2; ++phase) {
        for (; i < ends[phase]; ++i) {
            const std::size_t a = 2 * i;
            hash = (hash << 2) + (kGear[w[a]] << 1);
            if ((hash & (masks[phase] << 1)) == 0) return a;
            hash += kGear[w[a + 1]];
            if ((hash & masks[phase]) == 0) return a + 1;
        }
    }
    return remaining;
}

// Parameters whose ranges are long enough to be scanned in several side-by-side lanes and whose masks
// cut often, so that cuts fall in every lane, near lane and block edges, and in the serial tail; each
// window starts where the previous cut left off, and is also split into two segments.
TEST(Chunker, CutsMatchThePublishedFormAcrossScanLanes) {
    const auto& data = vector_input();
    const kitpress::fastcdc::Params table[] = {
        {8 * 1024, 128 * 1024, 1024 * 1024, 1},
        {4 * 1024, 64 * 1024, 512 * 1024, 2},
        {64 * 1024, 256 * 1024, 2 * 1024 * 1024, 0},
    };
    for (const auto& params : table) {
        std::span<const std::uint8_t> rest(data);
        std::size_t cuts = 0;
        while (!rest.empty() && cuts < 300) {
            auto window = rest.subspan(0, std::min(rest.size(), params.max_size));
            const std::size_t expected = reference_cut(window, params);
            ASSERT_EQ(cut_point(window, params), expected) << "avg " << params.avg_size << " cut " << cuts;
            const std::size_t seam = (cuts * 40'503) % (window.size() + 1);
            ASSERT_EQ(cut_point(window.subspan(0, seam), window.subspan(seam), params), expected)
                << "avg " << params.avg_size << " cut " << cuts << " seam " << seam;
            rest = rest.subspan(expected);
            ++cuts;
        }
    }
}

// A cut forced right after long cut-free stretches: at the start of a block of lanes, at the start of a
// lane inside a block, and in the serial tail after the last block. Finding it there needs the hash
// carried exactly across everything before.
TEST(Chunker, CutsAfterLongCutFreeStretchesAreFound) {
    using kitpress::fastcdc::kGear;
    const auto& data = vector_input();
    // Windows shorter than the average use the small mask throughout.
    const kitpress::fastcdc::Params params{4096, 1u << 20, 4u << 20, 1};
    const std::uint64_t mask = kitpress::fastcdc::kMasks[kitpress::fastcdc::average_bits(params.avg_size) + 1];
    constexpr std::size_t kBlock = 64 * 1024, kLane = 16 * 1024;
    const std::size_t start = params.min_size;
    const std::size_t n = start + 3 * kBlock + 1500;
    std::mt19937_64 rng(5);
    std::size_t source = 0;
    for (std::size_t at : {start + kBlock, start + kBlock + kLane, start + kBlock + 2 * kLane + 7, start + 3 * kBlock,
                           start + 3 * kBlock + 999}) {
        std::vector<std::uint8_t> w;
        for (;; source += 77'777) {
            // A stretch of the vector without a cut before its last three bytes...
            w.assign(data.begin() + source, data.begin() + source + n);
            std::uint64_t h = 0;
            bool early = false;
            for (std::size_t q = start; q < at - 2 && !early; ++q) {
                h = (h << 1) + kGear[w[q]];
                early = (h & mask) == 0;
            }
            if (early) continue;
            // ...which are then chosen so that the first cut is exactly at.
            for (;;) {
                std::uint64_t g = h;
                bool before = false;
                for (std::size_t q = at - 2; q <= at; ++q) {
                    w[q] = static_cast<std::uint8_t>(rng());
                    g = (g << 1) + kGear[w[q]];
                    if (q < at && (g & mask) == 0) before = true;
                }
                if (!before && (g & mask) == 0) break;
            }
            break;
        }
        ASSERT_EQ(reference_cut(w, params), at);
        EXPECT_EQ(cut_point(w, params), at) << "forced at " << at;
        const std::span<const std::uint8_t> all(w);
        EXPECT_EQ(cut_point(all.subspan(0, at - 5), all.subspan(at - 5), params), at) << "forced at " << at;
    }
}

TEST(Chunker, ShortWindowsAndTails) {
    std::vector<std::uint8_t> zeros(3u << 20, 0);
    // Up to the minimum the whole window is one chunk.
    EXPECT_EQ(cut_point(std::span(zeros).subspan(0, 0), kPackerParams), 0u);
    EXPECT_EQ(cut_point(std::span(zeros).subspan(0, 1u << 20), kPackerParams), 1u << 20);
    // Zero bytes give a gear hash of a constant run: the test vector data would cut somewhere; zeros
    // never hit a mask here, so the chunk is the whole (short) window, odd length included.
    std::uint64_t h = 0;
    bool hits = false;
    for (int i = 0; i < 64; ++i) {
        h = (h << 1) + kitpress::fastcdc::kGear[0];
        hits |= (h & kitpress::fastcdc::kMasks[23]) == 0;
    }
    ASSERT_FALSE(hits);
    EXPECT_EQ(cut_point(std::span(zeros).subspan(0, (2u << 20) + 1), kPackerParams), (2u << 20) + 1);
}

// The cuts of the two-step search: candidates found stretch by stretch, each stretch on its own (with the
// bytes before it as its lead-in), and the cuts picked after each stretch from what is known so far.
// All candidates given at once give the same cuts.
std::vector<std::uint64_t> two_step_cuts(std::span<const std::uint8_t> data, const kitpress::fastcdc::Params& params,
                                         std::size_t stretch) {
    const kitpress::fastcdc::ReadAt read = [&](std::uint64_t pos, std::uint8_t* dst, std::size_t n) {
        EXPECT_LE(pos + n, data.size());
        std::memcpy(dst, data.data() + pos, n);
        return velmar::Status{};
    };
    kitpress::fastcdc::CutSelector selector(data.size(), params);
    std::vector<kitpress::fastcdc::Candidate> all;
    std::vector<std::uint64_t> cuts;
    for (std::size_t at = 0; at < data.size(); at += stretch) {
        std::vector<kitpress::fastcdc::Candidate> own;
        const std::size_t back = std::min(at, kitpress::fastcdc::kHashLeadIn);
        kitpress::fastcdc::find_candidates(data.subspan(at, std::min(stretch, data.size() - at)),
                                           data.subspan(at - back, back), at, params, own);
        all.insert(all.end(), own.begin(), own.end());
        selector.add(own);
        EXPECT_TRUE(selector.advance(std::min(at + stretch, data.size()), read, cuts).ok());
    }
    EXPECT_EQ(selector.open_chunk(), data.size());
    auto at_once = kitpress::fastcdc::select_cuts(data.size(), all, params, read);
    EXPECT_TRUE(at_once.ok());
    if (at_once.ok()) { EXPECT_EQ(*at_once, cuts); }
    return cuts;
}

std::vector<std::uint64_t> window_cuts(std::span<const std::uint8_t> data, const kitpress::fastcdc::Params& params) {
    std::vector<std::uint64_t> cuts;
    for (std::span<const std::uint8_t> rest = data; !rest.empty();) {
        cuts.push_back(cut_point(rest.subspan(0, std::min(rest.size(), params.max_size)), params));
        rest = rest.subspan(cuts.back());
    }
    return cuts;
}

TEST(Chunker, TwoStepSearchReproducesTheVector) {
    const auto& data = vector_input();
    std::vector<std::uint64_t> expected;
    for (const auto& c : kVector) expected.push_back(c.length);
    for (std::size_t stretch : {std::size_t{1} << 20, std::size_t{99'991}, std::size_t{16'385}, kVectorSize})
        EXPECT_EQ(two_step_cuts(data, kPackerParams, stretch), expected) << "stretch " << stretch;
}

// On random inputs of many lengths, parameters whose masks cut often (cuts then fall within the first
// positions after a chunk's minimum, where the hash starts afresh, and on stretch edges) and stretches
// down to one byte, the two-step search gives the cuts of cut_point.
TEST(Chunker, TwoStepSearchMatchesWindowCutsOnRandomInputs) {
    const kitpress::fastcdc::Params table[] = {
        {64, 256, 1024, 1},
        {4 * 1024, 16 * 1024, 64 * 1024, 2},
        {8 * 1024, 128 * 1024, 1024 * 1024, 1},
        {64 * 1024, 256 * 1024, 2 * 1024 * 1024, 0},
        {100, 1000, 3001, 1},  // not powers of two
    };
    std::mt19937_64 rng(11);
    for (const auto& params : table) {
        for (int round = 0; round < 12; ++round) {
            const std::size_t n = rng() % ((round < 4 ? 4 : 12) * params.max_size);
            std::vector<std::uint8_t> data(n);
            for (auto& b : data) b = static_cast<std::uint8_t>(rng());
            // Long runs of one byte: the hash of a run repeats, so cuts there depend on every position.
            if (round % 3 == 2 && n > 10'000) std::fill(data.begin() + n / 3, data.begin() + n / 3 + 5'000, 0x5a);
            const auto expected = window_cuts(data, params);
            std::size_t stretches[] = {n + 1, 1u << 20, 65'536, 4'099, 64, 63, 1 + rng() % 5'000};
            for (std::size_t stretch : stretches) {
                if (stretch < 64 && n > 200'000) continue;  // slow, and covered by the shorter inputs
                ASSERT_EQ(two_step_cuts(data, params, stretch), expected)
                    << "min " << params.min_size << " n " << n << " stretch " << stretch;
            }
        }
    }
}

// A file chunked on several workers, each chunk's store call checked against the file's bytes.
struct ParallelRun {
    velmar::Status status;
    bool shrank = false;
    kitpress::ChunkedFile file;
};

ParallelRun chunk_file_in_parallel(int fd, std::uint64_t size, const kitpress::fastcdc::Params& params,
                                   std::size_t workers, std::size_t segment, std::size_t slots,
                                   std::span<const std::uint8_t> expected_bytes) {
    velmar::Workers pool(workers);
    kitpress::SegmentRing ring(segment, slots);
    std::mutex m;
    std::map<std::uint64_t, std::pair<std::string, std::uint64_t>> stored;
    ParallelRun run;
    auto got = kitpress::chunk_in_parallel(
        fd, size, params, pool, ring,
        [&](const std::string& id, std::uint64_t offset, std::uint64_t length) -> velmar::Status {
            if (offset + length <= expected_bytes.size()) {
                EXPECT_EQ(velmar::object_id_of(expected_bytes.subspan(offset, length)), id) << offset;
            }
            std::lock_guard lock(m);
            EXPECT_TRUE(stored.emplace(offset, std::pair{id, length}).second) << offset;
            return {};
        },
        run.shrank);
    if (!got.ok()) {
        run.status = std::move(got).error();
        return run;
    }
    run.file = std::move(got).value();
    // Every chunk handed to the store once, and nothing else.
    std::uint64_t offset = 0;
    for (const auto& [id, length] : run.file.chunks) {
        EXPECT_EQ(stored.count(offset), 1u) << offset;
        if (stored.count(offset)) { EXPECT_EQ(stored[offset], std::pair(id, length)) << offset; }
        offset += length;
    }
    EXPECT_EQ(stored.size(), run.file.chunks.size());
    return run;
}

// The bytes in a file of a temporary folder, open for reading.
struct TempFile {
    velmar::testing::TempDir dir;
    std::string path = (dir / "chunked.bin").string();
    int fd = -1;
    explicit TempFile(std::span<const std::uint8_t> bytes) {
        velmar::testing::write_file(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
    }
    ~TempFile() { ::close(fd); }
};

// The packer's rings (and one of small segments, where chunks span many pieces and the ring's end), on
// one worker and on several.
TEST(ParallelChunker, ReproducesTheVector) {
    const auto& data = vector_input();
    TempFile file(data);
    for (auto [workers, segment, slots] : {std::tuple{std::size_t{1}, kitpress::kFileSegment, std::size_t{4}},
                                           std::tuple{std::size_t{4}, kitpress::kFileSegment, std::size_t{7}},
                                           std::tuple{std::size_t{8}, std::size_t{64} * 1024, std::size_t{3}}}) {
        auto run = chunk_file_in_parallel(file.fd, data.size(), kPackerParams, workers, segment, slots, data);
        ASSERT_TRUE(run.status.ok()) << run.status.error().full();
        ASSERT_EQ(run.file.chunks.size(), std::size(kVector)) << workers << " " << segment;
        for (std::size_t i = 0; i < std::size(kVector); ++i) {
            EXPECT_EQ(run.file.chunks[i].first, kVector[i].id) << i;
            EXPECT_EQ(run.file.chunks[i].second, kVector[i].length) << i;
        }
        EXPECT_EQ(run.file.hash, kVectorFileId);
    }
}

// The same chunks and ids as the stream chunker on random files of many sizes, with parameters that cut
// often, segments down to 1 KiB and rings down to three slots.
TEST(ParallelChunker, MatchesTheStreamChunker) {
    const kitpress::fastcdc::Params table[] = {{64, 256, 1024, 1}, {4096, 16384, 65536, 1}, {3000, 9000, 40000, 2}};
    std::mt19937_64 rng(3);
    for (const auto& params : table) {
        kitpress::fastcdc::ChunkBuffer buffer(params);
        for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{1023}, std::size_t{1024}, std::size_t{1025},
                              std::size_t{70'001}, static_cast<std::size_t>(rng() % 3'000'000)}) {
            std::vector<std::uint8_t> data(n);
            for (auto& b : data) b = static_cast<std::uint8_t>(rng());
            std::size_t pos = 0;
            StreamChunker chunker(
                [&](std::uint8_t* dst, std::size_t want) -> velmar::Result<std::size_t> {
                    std::size_t k = std::min(want, n - pos);
                    // The empty file's vector has no storage: memcpy may not be given its null pointer.
                    std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(pos), k, dst);
                    pos += k;
                    return k;
                },
                buffer, params);
            std::vector<std::pair<std::string, std::uint64_t>> expected;
            for (;;) {
                auto next = chunker.next();
                ASSERT_TRUE(next.ok());
                if (!*next) break;
                expected.emplace_back((*next)->id, (*next)->size());
            }
            TempFile file(data);
            for (auto [workers, segment, slots] : {std::tuple{std::size_t{3}, std::size_t{1024}, std::size_t{3}},
                                                   std::tuple{std::size_t{8}, std::size_t{4096}, std::size_t{5}},
                                                   std::tuple{std::size_t{2}, std::size_t{1} << 20, std::size_t{3}}}) {
                auto run = chunk_file_in_parallel(file.fd, n, params, workers, segment, slots, data);
                ASSERT_TRUE(run.status.ok()) << run.status.error().full();
                EXPECT_EQ(run.file.chunks, expected) << "n " << n << " segment " << segment;
                EXPECT_EQ(run.file.hash, chunker.whole_id()) << "n " << n << " segment " << segment;
            }
        }
    }
}

// A file shorter than it was said to be, a read error and a store error each end the run with their error.
TEST(ParallelChunker, FailuresEndTheRun) {
    const auto data = splitmix_bytes(300'000, 9);
    TempFile file(data);
    auto shorter = chunk_file_in_parallel(file.fd, data.size() + 5000, {4096, 16384, 65536, 1}, 4, 4096, 4, data);
    ASSERT_FALSE(shorter.status.ok());
    EXPECT_TRUE(shorter.shrank);

    velmar::UniqueFd write_only{::open(file.path.c_str(), O_WRONLY)};
    auto unreadable = chunk_file_in_parallel(write_only.fd, data.size(), {4096, 16384, 65536, 1}, 4, 4096, 4, data);
    ASSERT_FALSE(unreadable.status.ok());
    EXPECT_FALSE(unreadable.shrank);
    EXPECT_EQ(unreadable.status.error().message(), "Bad file descriptor");

    velmar::Workers pool(4);
    kitpress::SegmentRing ring(4096, 4);
    bool shrank = false;
    std::atomic<int> calls = 0;
    auto refused = kitpress::chunk_in_parallel(
        file.fd, data.size(), {4096, 16384, 65536, 1}, pool, ring,
        [&](const std::string&, std::uint64_t, std::uint64_t) -> velmar::Status {
            ++calls;
            return velmar::Error("No space left on device");
        },
        shrank);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "No space left on device");
    EXPECT_GE(calls.load(), 1);
}

// The tables compiled into the chunker are the published ones (kept as plain data beside this test).
TEST(Chunker, TablesMatchThePublishedTables) {
    std::istringstream in(velmar::testing::read_file(std::string(VELMAR_SOURCE_DIR) + "/tests/packer/data/fastcdc2020_tables.txt"));
    ASSERT_FALSE(in.str().empty()) << "missing table fixture";
    std::string line;
    std::size_t gear_index = 0;
    int masks_seen = 0;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string kind;
        ls >> kind;
        if (kind == "mask") {
            unsigned bits = 0;
            std::string hex;
            ls >> bits >> hex;
            ASSERT_LT(bits, kitpress::fastcdc::kMasks.size());
            EXPECT_EQ(kitpress::fastcdc::kMasks[bits], std::stoull(hex, nullptr, 16)) << "mask " << bits;
            ++masks_seen;
        } else if (kind == "gear") {
            std::string hex;
            while (ls >> hex) {
                ASSERT_LT(gear_index, 256u);
                EXPECT_EQ(kitpress::fastcdc::kGear[gear_index], std::stoull(hex, nullptr, 16)) << "gear " << gear_index;
                ++gear_index;
            }
        }
    }
    EXPECT_EQ(masks_seen, 21);
    EXPECT_EQ(gear_index, 256u);
    EXPECT_EQ(kitpress::fastcdc::average_bits(kPackerParams.avg_size), 22u);
    EXPECT_EQ(kitpress::fastcdc::kMasks[22 + 1], 0x0000d93777537000ull);
    EXPECT_EQ(kitpress::fastcdc::kMasks[22 - 1], 0x0000d91767537000ull);
}

}  // namespace
