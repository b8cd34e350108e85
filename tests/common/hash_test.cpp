/*
 * Tests BLAKE3 hashing through known digests, files on disk and inputs hashed in pieces. The known
 * digests anchor object_id_of, which then serves as the reference for hash_file; the joined pieces
 * are compared with the one-pass blake3_digest. The file tests also pin the error texts for a
 * missing path and a pipe.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/hash.hpp"
#include "tests/support/foundation_fixtures.hpp"
#include "tests/support/special_files.hpp"

namespace {

struct Vector {
    std::string input;
    std::string id;
};

TEST(Blake3, KnownDigests) {
    const Vector cases[] = {
        {"", "b3:af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
        {"abc", "b3:6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85"},
    };
    for (const auto& c : cases) EXPECT_EQ(velmar::object_id_of(c.input), c.id) << c.input;
}

TEST(Blake3, HashFileMatchesInMemoryAcrossBlockBoundary) {
    velmar::testing::TempDir dir;
    const auto path = dir / "hashed.bin";
    // 2,097,169 bytes: two full MiB and a tail of 17, so a reader working in power-of-two blocks
    // ends on a short one.
    std::string data((1 << 20) * 2 + 17, '\0');
    // The pattern repeats after 251 bytes, which divides no power of two, so a block read twice or
    // out of order would change the digest.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 % 251);
    velmar::testing::write_file(path, data);
    auto id = velmar::hash_file(path);
    ASSERT_TRUE(id.ok()) << id.error().full();
    EXPECT_EQ(*id, velmar::object_id_of(data));
}

TEST(Blake3, HashFileMissingReportsPath) {
    auto id = velmar::hash_file("/nonexistent/velmar/file");
    ASSERT_FALSE(id.ok());
    EXPECT_EQ(id.error().full(), "opening /nonexistent/velmar/file: No such file or directory");
}

TEST(Blake3, HashFileOfAPipeFailsAtOnceNamingIt) {
    velmar::testing::TempDir dir;
    velmar::testing::make_fifo(dir / "pipe");
    // Set before the call, because a blocking open of a pipe without a writer would wait forever.
    velmar::testing::Watchdog dog("hashing a pipe");
    auto id = velmar::hash_file(dir / "pipe");
    ASSERT_FALSE(id.ok());
    EXPECT_EQ(id.error().full(), "opening " + (dir / "pipe").string() + ": not a regular file");
}

TEST(Blake3, HashFileOfFolderFailsToOpen) {
    velmar::testing::TempDir dir;
    auto id = velmar::hash_file(dir.path());
    ASSERT_FALSE(id.ok());
    // Only message() is compared here, so the system's reason for the failure is not pinned.
    EXPECT_EQ(id.error().message(), "opening " + dir.path().string());
}

// Hashed in pieces of any power-of-two size, an input gives its one-pass digest: whole and partial last
// chunks, a last piece of one byte or of a full piece, and many levels of joins.
TEST(Blake3, PiecesJoinIntoTheWholeDigest) {
    std::vector<std::uint8_t> data(3 * (1 << 20) + 5000);
    // A fixed seed makes the data the same on each run. The unsigned product wraps modulo 2^64,
    // and the top byte is used because the low bits of such a generator repeat after short
    // periods.
    std::uint64_t x = 7;
    for (auto& b : data) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        b = static_cast<std::uint8_t>(x >> 56);
    }
    const std::size_t piece_sizes[] = {1024, 2048, 64 * 1024, 1 << 20};
    const std::size_t sizes[] = {1025, 2048, 2049, 3071, 4096, 5000, 64 * 1024 + 1, 3 * 64 * 1024, 1 << 20,
                                 (1 << 20) + 1, 2 * (1 << 20) + 1023, data.size()};
    for (std::size_t piece : piece_sizes) {
        for (std::size_t size : sizes) {
            // An input that fits in one piece has nothing to join. Size 1025 therefore runs only
            // with 1024-byte pieces, giving a full piece at 0 and one byte at 1024.
            if (size <= piece) continue;
            std::vector<velmar::Blake3PieceValue> values;
            // The offset is passed along because BLAKE3 mixes each chunk's position into its
            // value: equal bytes at different places give different values.
            for (std::size_t at = 0; at < size; at += piece)
                values.push_back(velmar::blake3_piece_value(data.data() + at, std::min(piece, size - at), at));
            EXPECT_EQ(velmar::blake3_join_pieces(values), velmar::blake3_digest(data.data(), size))
                << "piece " << piece << " size " << size;
        }
    }
}

// Each refused text breaks one rule alone: lowercase digits, their count of 64, or the prefix.
TEST(ObjectId, Shape) {
    EXPECT_TRUE(velmar::is_object_id("b3:" + std::string(64, 'a')));
    EXPECT_FALSE(velmar::is_object_id("b3:" + std::string(64, 'A')));
    EXPECT_FALSE(velmar::is_object_id("b3:" + std::string(63, 'a')));
    EXPECT_FALSE(velmar::is_object_id("b2:" + std::string(64, 'a')));
}

}  // namespace
