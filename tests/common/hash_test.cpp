#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/hash.hpp"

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
    auto path = std::filesystem::temp_directory_path() / "velmar_hash_test.bin";
    std::string data((1 << 20) * 2 + 17, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 % 251);
    { std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size())); }
    auto id = velmar::hash_file(path);
    ASSERT_TRUE(id.ok()) << id.error().full();
    EXPECT_EQ(*id, velmar::object_id_of(data));
    std::filesystem::remove(path);
}

TEST(Blake3, HashFileMissingReportsPath) {
    auto id = velmar::hash_file("/nonexistent/velmar/file");
    ASSERT_FALSE(id.ok());
    EXPECT_EQ(id.error().full(), "opening /nonexistent/velmar/file: No such file or directory");
}

TEST(Blake3, HashFileOfFolderFailsToOpen) {
    auto dir = std::filesystem::temp_directory_path();
    auto id = velmar::hash_file(dir);
    ASSERT_FALSE(id.ok());
    EXPECT_EQ(id.error().message(), "opening " + dir.string());
}

TEST(ObjectId, Shape) {
    EXPECT_TRUE(velmar::is_object_id("b3:" + std::string(64, 'a')));
    EXPECT_FALSE(velmar::is_object_id("b3:" + std::string(64, 'A')));
    EXPECT_FALSE(velmar::is_object_id("b3:" + std::string(63, 'a')));
    EXPECT_FALSE(velmar::is_object_id("b2:" + std::string(64, 'a')));
}

}  // namespace
