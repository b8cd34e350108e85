// The object store: layout, writes through a temporary file, and stores that are only read.

#include <gtest/gtest.h>

#include <fcntl.h>

#include <functional>

#include "common/file_io.hpp"
#include "common/hash.hpp"
#include "packer/fsio.hpp"
#include "packer/store.hpp"
#include "packer_test_util.hpp"
#include "tests/support/special_files.hpp"

namespace {

using namespace packer_test;

velmar::Status put(const fs::path& store, const std::string& bytes, const std::optional<fs::path>& upstream = {}) {
    const std::span<const std::uint8_t> parts[] = {kitpress::as_bytes(bytes)};
    return kitpress::put_object(store, velmar::object_id_of(bytes), parts, upstream);
}

TEST(Store, LayoutIsTwoDigitFolderAndFullHexName) {
    TempDir dir;
    const fs::path store = dir / "out" / "store";
    const std::string bytes = "hello objects";
    ASSERT_TRUE(put(store, bytes).ok());
    const std::string hex = velmar::object_id_of(bytes).substr(3);
    EXPECT_EQ(list_files(dir / "out"), std::vector<std::string>{"store/" + hex.substr(0, 2) + "/" + hex});
    EXPECT_EQ(read_file(store / hex.substr(0, 2) / hex), bytes);
    EXPECT_TRUE(kitpress::holds_object(store, "b3:" + hex, bytes.size()));
    // Every leading prefix is dropped when forming the path.
    EXPECT_EQ(kitpress::object_file(store, "b3:b3:" + hex), store / hex.substr(0, 2) / hex);
}

TEST(Store, ObjectFromSeveralPartsIsTheirConcatenation) {
    TempDir dir;
    const std::string a = "first-", b, c = "third";
    const std::span<const std::uint8_t> parts[] = {kitpress::as_bytes(a), kitpress::as_bytes(b), kitpress::as_bytes(c)};
    const std::string id = velmar::object_id_of(a + b + c);
    ASSERT_TRUE(kitpress::put_object(dir.path(), id, parts, std::nullopt).ok());
    EXPECT_EQ(read_file(kitpress::object_file(dir.path(), id)), "first-third");
}

TEST(Store, PresentObjectIsNeverRewrittenNorExamined) {
    TempDir dir;
    const std::string bytes = "payload";
    const fs::path path = kitpress::object_file(dir.path(), velmar::object_id_of(bytes));
    write_file(path, "damaged");
    ASSERT_TRUE(put(dir.path(), bytes).ok());
    EXPECT_EQ(read_file(path), "damaged");
    EXPECT_EQ(list_files(dir.path()).size(), 1u);
}

// Only a regular file of the object's length counts as stored: an empty or cut file (a copy that was
// interrupted, a disk that filled up), a longer one, or anything that is no file is written again, and a
// link there is replaced, never written through. Content is not read.
// What may stand at an object's path in a store without being the object: `make` puts it at `at`, with
// anything it needs outside the store in `outside`.
struct NotTheObject {
    std::string name;
    std::function<void(const fs::path& at, const fs::path& outside)> make;
};

std::vector<NotTheObject> entries_that_are_not(const std::string& bytes) {
    return {
        {"an empty file", [](const fs::path& at, const fs::path&) { write_file(at, ""); }},
        {"a cut file", [bytes](const fs::path& at, const fs::path&) { write_file(at, bytes.substr(0, 7)); }},
        {"a longer file", [bytes](const fs::path& at, const fs::path&) { write_file(at, bytes + "and more"); }},
        {"a folder", [](const fs::path& at, const fs::path&) { velmar::testing::make_not_a_file(at, velmar::testing::NotAFile::folder); }},
        {"a pipe", [](const fs::path& at, const fs::path&) { velmar::testing::make_fifo(at); }},
        {"a link to a file of the same length outside the store",
         [bytes](const fs::path& at, const fs::path& outside) {
             write_file(outside / "mine.txt", std::string(bytes.size(), 'm'));
             fs::create_symlink(outside / "mine.txt", at);
         }},
        {"a dangling link", [](const fs::path& at, const fs::path& outside) { fs::create_symlink(outside / "nothing", at); }},
    };
}

TEST(Store, AnEntryThatIsNotTheWholeObjectIsWrittenAgain) {
    const std::string bytes = "the object's bytes";
    auto cases = entries_that_are_not(bytes);
    cases.push_back({"a link at the temporary name", [](const fs::path& at, const fs::path& outside) {
                         write_file(outside / "mine.txt", "not the store's");
                         fs::path tmp = at;
                         tmp += ".tmp";
                         fs::create_symlink(outside / "mine.txt", tmp);
                     }});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path store = dir / "store", outside = dir / "outside";
        fs::create_directories(outside);
        const fs::path at = kitpress::object_file(store, velmar::object_id_of(bytes));
        fs::create_directories(at.parent_path());
        c.make(at, outside);
        const auto before = velmar::testing::tree_snapshot(outside);
        velmar::testing::Watchdog dog("a store write over an entry that is no object");
        ASSERT_TRUE(put(store, bytes).ok());
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(at)));
        EXPECT_EQ(read_file(at), bytes);
        EXPECT_EQ(list_files(store).size(), 1u);
        EXPECT_EQ(velmar::testing::tree_snapshot(outside), before);
    }
}

TEST(Store, LeftoverTemporaryIsReplacedAndNothingIsLeftBehind) {
    TempDir dir;
    const std::string bytes = "payload";
    const fs::path path = kitpress::object_file(dir.path(), velmar::object_id_of(bytes));
    fs::path tmp = path;
    tmp += ".tmp";
    write_file(tmp, "an interrupted earlier write that was longer");
    ASSERT_TRUE(put(dir.path(), bytes).ok());
    EXPECT_EQ(read_file(path), bytes);
    EXPECT_FALSE(fs::exists(tmp));
}

TEST(Store, UpstreamObjectIsNotWrittenAndUpstreamIsOnlyRead) {
    TempDir dir;
    const fs::path upstream = dir / "upstream";
    const std::string bytes = "already published";
    ASSERT_TRUE(put(upstream, bytes).ok());
    const auto before = list_files(upstream);
    ASSERT_TRUE(put(dir / "out" / "store", bytes, upstream).ok());
    EXPECT_FALSE(fs::exists(dir / "out"));  // not even the folder
    // Objects the upstream lacks go to the output store, never upstream.
    ASSERT_TRUE(put(dir / "out" / "store", "new", upstream).ok());
    EXPECT_EQ(list_files(upstream), before);
    EXPECT_EQ(list_files(dir / "out" / "store").size(), 1u);
}

// An upstream entry counts by the same rule as one in the output store: an empty or cut copy (an
// interrupted mirror), or anything that is no regular file there, leaves the object to the output store,
// where the release finds it; the upstream store is still only read.
TEST(Store, AnUpstreamEntryThatIsNotTheWholeObjectDoesNotCount) {
    const std::string bytes = "the object's bytes, published upstream";
    for (const auto& c : entries_that_are_not(bytes)) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path upstream = dir / "upstream", store = dir / "out" / "store", elsewhere = dir / "elsewhere";
        fs::create_directories(elsewhere);
        const fs::path at = kitpress::object_file(upstream, velmar::object_id_of(bytes));
        fs::create_directories(at.parent_path());
        c.make(at, elsewhere);
        const auto before = velmar::testing::tree_snapshot(upstream);
        const auto before_elsewhere = velmar::testing::tree_snapshot(elsewhere);
        ASSERT_TRUE(put(store, bytes, upstream).ok());
        EXPECT_EQ(read_file(kitpress::object_file(store, velmar::object_id_of(bytes))), bytes);
        EXPECT_EQ(velmar::testing::tree_snapshot(upstream), before);
        EXPECT_EQ(velmar::testing::tree_snapshot(elsewhere), before_elsewhere);
    }
}

TEST(Store, WriteFailureIsTheSystemMessage) {
    TempDir dir;
    write_file(dir / "blocker", "a file where the store's folder should be");
    auto r = put(dir / "blocker", "x");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().chain().size(), 1u);
    EXPECT_EQ(r.error().message(), "Not a directory");
}

TEST(Store, RunObjectsAppearUnderTheirNamesOnlyWhenPublished) {
    TempDir dir;
    const fs::path store = dir / "store";
    // The second object's bytes come from a range of a source file, copied by the kernel.
    const std::string source = "....the copied range....";
    write_file(dir / "source.bin", source);
    velmar::UniqueFd src{::open((dir / "source.bin").c_str(), O_RDONLY)};
    const std::string a = "written from memory", b = source.substr(4, 16), c = "dropped again";
    const std::span<const std::uint8_t> pa[] = {kitpress::as_bytes(a)},
                                        pc[] = {kitpress::as_bytes(c)};
    const std::string ida = velmar::object_id_of(a), idb = velmar::object_id_of(b), idc = velmar::object_id_of(c);

    kitpress::ObjectWriter writer(store, std::nullopt);
    ASSERT_TRUE(writer.put(ida, pa).ok());
    ASSERT_TRUE(writer.copy_in(idb, kitpress::SourceRange{src.fd, 4, b.size()}).ok());
    ASSERT_TRUE(writer.put(ida, pa).ok());  // written once per run
    const auto mark = writer.mark();
    ASSERT_TRUE(writer.put(idc, pc).ok());
    EXPECT_FALSE(fs::exists(kitpress::object_file(store, ida)));
    EXPECT_FALSE(fs::exists(kitpress::object_file(store, idb)));
    writer.discard_since(mark);
    ASSERT_TRUE(writer.publish().ok());

    EXPECT_EQ(read_file(kitpress::object_file(store, ida)), a);
    EXPECT_EQ(read_file(kitpress::object_file(store, idb)), b);
    EXPECT_FALSE(fs::exists(kitpress::object_file(store, idc)));
    for (const auto& rel : list_files(store)) EXPECT_FALSE(rel.ends_with(".tmp")) << rel;
    EXPECT_EQ(list_files(store).size(), 2u);
}

}  // namespace
