// The packer's output is byte for byte the one recorded from an earlier build of it: every stored object
// under its name, and the manifest but for its creation time.

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include <fmt/format.h>

#include "common/hash.hpp"
#include "packer_test_util.hpp"

namespace {

using namespace packer_test;

// Small files crossing one bundle threshold, the size edges, an empty file, repeated contents within and
// across the trees, and large files of one and of several chunks.
void make_release_tree(const Build& b) {
    std::uint64_t seed = 1;
    for (int i = 0; i < 320; ++i) {
        const std::size_t size = 1024 + (i * 7919) % (250 * 1024);
        write_file(b.shared / fmt::format("data/d{}/f{:03}.bin", i % 9, i), pseudo_random_bytes(size, seed++));
    }
    write_file(b.shared / "edge/small_max.bin", pseudo_random_bytes(1'048'575, seed++));
    write_file(b.shared / "edge/large_min.bin", pseudo_random_bytes(1'048'576, seed++));
    write_file(b.shared / "edge/empty.txt", "");
    write_file(b.shared / "big/level.pak", pseudo_random_bytes(20u << 20, seed++));
    write_file(b.shared / "VavurInvoker.swf", pseudo_random_bytes(70'000, seed++));
    write_file(b.windows / "Vavur.exe", pseudo_random_bytes(300'000, seed++));
    write_file(b.windows / "copy/f007.bin", read_file(b.shared / "data/d7/f007.bin"));
    write_file(b.macos / "Contents/level.pak", read_file(b.shared / "big/level.pak"));
}

std::string listing(const fs::path& out) {
    std::string text;
    for (const auto& rel : list_files(out)) {
        if (rel.ends_with(".sig")) continue;  // signs the creation time too
        std::string bytes = read_file(out / rel);
        if (rel.starts_with("manifest-"))
            bytes = std::regex_replace(bytes, std::regex(R"("createdAt": "[^"]*")"), R"("createdAt": "")");
        text += rel + " " + velmar::object_id_of(std::string_view(bytes)) + "\n";
    }
    return text;
}

TEST(Golden, OutputIsByteIdenticalToTheRecordedOne) {
    TempDir dir;
    Build b = make_build_dirs(dir / "in");
    b.output = dir / "out";
    make_release_tree(b);
    auto args = b.args("3.1.0");
    // Another build of the packer can be compared against the recording the same way.
    if (const char* other = std::getenv("VELMAR_TEST_KITPRESS")) args[0] = other;
    auto r = run_process(args, dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string recorded = read_file(fs::path(VELMAR_SOURCE_DIR) / "tests/packer/data/golden_listing.txt");
    EXPECT_EQ(listing(b.output), recorded);
}

}  // namespace
