// Packing: size and bundle thresholds at their exact edges, shared contents, and idempotent stores.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>

#include "common/hash.hpp"
#include "common/workers.hpp"
#include "packer/pack.hpp"
#include "packer/store.hpp"
#include "packer_test_util.hpp"
#include "tests/support/special_files.hpp"

namespace {

using namespace packer_test;
using kitpress::PackResult;
using kitpress::SourceFile;
using kitpress::SourceTree;

struct Packed {
    velmar::Result<PackResult> result;
    std::string progress;
};

Packed pack(const std::vector<SourceFile>& files, const fs::path& output,
            const std::optional<fs::path>& upstream = {}, const std::optional<fs::path>& cache = {}) {
    char* buf = nullptr;
    std::size_t len = 0;
    std::FILE* sink = ::open_memstream(&buf, &len);
    auto r = kitpress::pack_objects(files, output, upstream, cache, sink);
    std::fclose(sink);
    Packed p{std::move(r), std::string(buf, len)};
    std::free(buf);
    return p;
}

SourceFile add(const fs::path& root, SourceTree tree, const std::string& rel, const std::string& content) {
    write_file(root / rel, content);
    return {root / rel, rel, tree};
}

// Stamp of every file under a folder: any rewrite changes the inode or the modification time.
std::map<std::string, std::pair<ino_t, std::int64_t>> stamps(const fs::path& root) {
    std::map<std::string, std::pair<ino_t, std::int64_t>> out;
    for (const auto& rel : list_files(root)) {
        struct stat st {};
        ::stat((root / rel).c_str(), &st);
        out[rel] = {st.st_ino, st.st_mtim.tv_sec * 1'000'000'000ll + st.st_mtim.tv_nsec};
    }
    return out;
}

TEST(Pack, SizeThresholdEdges) {
    TempDir dir;
    const std::string below = pseudo_random_bytes(1'048'575, 1);
    const std::string at = pseudo_random_bytes(1'048'576, 2);
    std::vector<SourceFile> files = {add(dir / "s", SourceTree::Shared, "below.bin", below),
                                     add(dir / "s", SourceTree::Shared, "at.bin", at)};
    auto p = pack(files, dir / "out");
    ASSERT_TRUE(p.result.ok()) << p.result.error().full();
    const auto& r = *p.result;
    ASSERT_EQ(r.blobs.size(), 2u);
    EXPECT_EQ(r.blobs[0].bundle, r.bundles.at(0).hash);
    EXPECT_FALSE(r.blobs[0].chunks);
    // At the minimum chunk size the file is one chunk, whose id is the file's.
    EXPECT_FALSE(r.blobs[1].bundle);
    EXPECT_EQ(r.blobs[1].chunks, std::vector<std::string>{velmar::object_id_of(at)});
    EXPECT_EQ(r.blobs[1].hash, velmar::object_id_of(at));
    EXPECT_EQ(r.blobs[1].size, at.size());
    EXPECT_EQ(read_file(kitpress::object_file(dir / "out" / "store", r.blobs[1].hash)), at);
    EXPECT_EQ(p.progress, "packed 2 blobs, 1 bundles\n");
}

TEST(Pack, BundleFlushesExactlyAtThreshold) {
    TempDir dir;
    std::vector<SourceFile> files;
    for (int i = 0; i < 30; ++i)
        files.push_back(add(dir / "s", SourceTree::Shared, "f" + std::to_string(100 + i), pseudo_random_bytes(1'048'575, 10 + i)));
    // 31,457,250 pending; 29 more stay one byte below the threshold, the next byte reaches it.
    files.push_back(add(dir / "s", SourceTree::Shared, "g1", pseudo_random_bytes(29, 99)));
    files.push_back(add(dir / "s", SourceTree::Shared, "g2", "!"));
    files.push_back(add(dir / "s", SourceTree::Shared, "g3", "after"));
    auto p = pack(files, dir / "out");
    ASSERT_TRUE(p.result.ok()) << p.result.error().full();
    const auto& r = *p.result;
    ASSERT_EQ(r.bundles.size(), 2u);
    EXPECT_EQ(r.bundles[0].members.size(), 32u);
    EXPECT_EQ(r.bundles[0].size, 31'457'280u);
    EXPECT_EQ(r.bundles[0].members.back().offset, 31'457'279u);
    ASSERT_EQ(r.bundles[1].members.size(), 1u);
    EXPECT_EQ(r.bundles[1].members[0].offset, 0u);
    EXPECT_EQ(r.bundles[1].members[0].name, "g3");
    EXPECT_EQ(r.blobs.back().bundle, r.bundles[1].hash);
    // Each stored bundle holds exactly its members back to back.
    for (const auto& b : r.bundles) {
        const std::string bytes = read_file(kitpress::object_file(dir / "out" / "store", b.hash));
        ASSERT_EQ(bytes.size(), b.size);
        EXPECT_EQ(velmar::object_id_of(bytes), b.hash);
    }
    const auto& first = r.bundles[0].members[1];
    EXPECT_EQ(first.name, "f101");
    EXPECT_EQ(first.offset, 1'048'575u);
}

TEST(Pack, EmptyFileIsAZeroSizeMember) {
    TempDir dir;
    auto p = pack({add(dir / "s", SourceTree::Shared, "empty", "")}, dir / "out");
    ASSERT_TRUE(p.result.ok());
    const auto& r = *p.result;
    ASSERT_EQ(r.bundles.size(), 1u);
    EXPECT_EQ(r.blobs[0].hash, velmar::object_id_of(std::string_view()));
    EXPECT_EQ(r.bundles[0].size, 0u);
    EXPECT_EQ(r.bundles[0].members, (std::vector<velmar::BundleMember>{{"empty", 0, 0}}));
    const fs::path obj = kitpress::object_file(dir / "out" / "store", r.bundles[0].hash);
    ASSERT_TRUE(fs::exists(obj));
    EXPECT_EQ(fs::file_size(obj), 0u);
}

TEST(Pack, NoFilesCreatesNothing) {
    TempDir dir;
    auto p = pack({}, dir / "out");
    ASSERT_TRUE(p.result.ok());
    EXPECT_TRUE(p.result->blobs.empty());
    EXPECT_TRUE(p.result->bundles.empty());
    EXPECT_EQ(p.progress, "packed 0 blobs, 0 bundles\n");
    EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST(Pack, RepeatedContentSharesOneBlob) {
    TempDir dir;
    const std::string big = pseudo_random_bytes(3'000'000, 7);
    std::vector<SourceFile> files = {
        add(dir / "s", SourceTree::Shared, "ui/a.css", "same"),
        add(dir / "s", SourceTree::Shared, "big1.bin", big),
        add(dir / "w", SourceTree::WindowsOverlay, "copy.css", "same"),
        add(dir / "w", SourceTree::WindowsOverlay, "big2.bin", big),
    };
    auto p = pack(files, dir / "out");
    ASSERT_TRUE(p.result.ok());
    const auto& r = *p.result;
    ASSERT_EQ(r.blobs.size(), 2u);
    std::vector<std::string> small_paths, big_paths;
    for (const auto& d : r.blobs[0].destinations) small_paths.push_back(d.path);
    for (const auto& d : r.blobs[1].destinations) big_paths.push_back(d.path);
    EXPECT_EQ(small_paths, (std::vector<std::string>{"app/ui/a.css", "Vavur.app/Contents/Resources/ui/a.css", "app/copy.css"}));
    EXPECT_EQ(big_paths, (std::vector<std::string>{"app/big1.bin", "Vavur.app/Contents/Resources/big1.bin", "app/big2.bin"}));
    ASSERT_EQ(r.bundles.size(), 1u);
    EXPECT_EQ(r.bundles[0].members, (std::vector<velmar::BundleMember>{{"ui/a.css", 4, 0}}));
}

// A place taken by a shared file and an overlay file keeps both destinations, in list order: the
// shared one first, so a launcher writing them in order leaves the overlay's bytes there.
TEST(Pack, OverlayAndSharedFileAtTheSamePlaceKeepBothDestinations) {
    TempDir dir;
    std::vector<SourceFile> files = {
        add(dir / "s", SourceTree::Shared, "config.xml", "shared version"),
        add(dir / "s", SourceTree::Shared, "both.txt", "shared both"),
        add(dir / "w", SourceTree::WindowsOverlay, "config.xml", "windows version"),
        add(dir / "w", SourceTree::WindowsOverlay, "both.txt", "w"),
        add(dir / "m", SourceTree::MacosOverlay, "Contents/Resources/both.txt", "m"),
    };
    auto p = pack(files, dir / "out");
    ASSERT_TRUE(p.result.ok());
    std::map<std::string, std::vector<std::string>> at;  // "platform path" -> contents, in manifest order
    for (const auto& b : p.result->blobs)
        for (const auto& d : b.destinations) at[std::string(velmar::platform_name(d.platform)) + " " + d.path].push_back(b.hash);
    auto id = [](std::string_view text) { return velmar::object_id_of(text); };
    EXPECT_EQ(at["windows app/config.xml"], (std::vector<std::string>{id("shared version"), id("windows version")}));
    EXPECT_EQ(at["macos Vavur.app/Contents/Resources/config.xml"], (std::vector<std::string>{id("shared version")}));
    EXPECT_EQ(at["windows app/both.txt"], (std::vector<std::string>{id("shared both"), id("w")}));
    EXPECT_EQ(at["macos Vavur.app/Contents/Resources/both.txt"], (std::vector<std::string>{id("shared both"), id("m")}));
    EXPECT_EQ(p.result->blobs.size(), 5u);
    EXPECT_EQ(p.result->blobs[0].destinations.size(), 2u);
}

TEST(Pack, SecondRunAndUpstreamWriteNothing) {
    TempDir dir;
    std::vector<SourceFile> files = {add(dir / "s", SourceTree::Shared, "a.txt", "small"),
                                     add(dir / "s", SourceTree::Shared, "big.bin", pseudo_random_bytes(2'500'000, 3))};
    auto first = pack(files, dir / "out");
    ASSERT_TRUE(first.result.ok());
    const auto before = stamps(dir / "out");
    ASSERT_EQ(before.size(), 2u);  // one bundle, one chunk

    auto again = pack(files, dir / "out");
    ASSERT_TRUE(again.result.ok());
    EXPECT_EQ(stamps(dir / "out"), before);
    EXPECT_EQ(again.result->blobs, first.result->blobs);

    // With everything upstream, a fresh output folder is not even created.
    auto upstream = pack(files, dir / "fresh", dir / "out" / "store");
    ASSERT_TRUE(upstream.result.ok());
    EXPECT_FALSE(fs::exists(dir / "fresh"));
    EXPECT_EQ(upstream.result->blobs, first.result->blobs);
    EXPECT_EQ(stamps(dir / "out"), before);

    // Only what upstream lacks lands in the output store.
    files.push_back(add(dir / "s", SourceTree::Shared, "new.txt", "new"));
    auto partial = pack(files, dir / "fresh", dir / "out" / "store");
    ASSERT_TRUE(partial.result.ok());
    EXPECT_EQ(list_files(dir / "fresh" / "store").size(), 1u);  // the new bundle only
    EXPECT_EQ(stamps(dir / "out"), before);
}

// A file is read whole whatever size its metadata gave (it may have changed since), a read that is not
// kept leaves no trace, and the stored bundle is exactly the kept reads back to back.
TEST(Pack, PendingBundleHoldsWhatWasReadAndKept) {
    TempDir dir;
    const std::string content = pseudo_random_bytes(200'000, 4);
    write_file(dir / "f.bin", content);
    write_file(dir / "e.bin", "");
    struct Case {
        fs::path file;
        std::uint64_t expected_size;
        bool keep;
    };
    const Case cases[] = {
        {dir / "f.bin", content.size(), true},
        {dir / "f.bin", content.size() - 1, false},  // grew since its metadata was read
        {dir / "f.bin", 0, true},
        {dir / "f.bin", content.size() + 5, true},  // shrank since
        {dir / "e.bin", 0, true},
        {dir / "e.bin", 10, false},
        {dir / "f.bin", 100'000, true},
    };
    kitpress::PendingBundle pending;
    std::vector<velmar::Blob> blobs;
    std::string kept;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        auto bytes = pending.read_file(c.file, c.expected_size);
        ASSERT_TRUE(bytes.ok()) << bytes.error().full();
        const std::string expected = read_file(c.file);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size()), expected) << i;
        if (!c.keep) continue;
        blobs.push_back({});
        pending.keep("m" + std::to_string(i), blobs.size() - 1);
        kept += expected;
        EXPECT_EQ(pending.bytes(), kept.size()) << i;
    }
    std::vector<velmar::Bundle> bundles;
    kitpress::ObjectWriter writer(dir / "store", std::nullopt);
    ASSERT_TRUE(pending.flush(blobs, bundles, writer).ok());
    ASSERT_TRUE(writer.publish().ok());
    ASSERT_EQ(bundles.size(), 1u);
    EXPECT_EQ(bundles[0].hash, velmar::object_id_of(kept));
    EXPECT_EQ(bundles[0].size, kept.size());
    EXPECT_EQ(read_file(kitpress::object_file(dir / "store", bundles[0].hash)), kept);
    for (const auto& blob : blobs) EXPECT_EQ(blob.bundle, bundles[0].hash);
    EXPECT_TRUE(pending.empty());
    EXPECT_EQ(pending.bytes(), 0u);
    EXPECT_FALSE(pending.read_file(dir / "missing", 3).ok());
}

// Files read side by side land each where it lies if all before it are kept, and are named there; one
// whose size is not the expected one (changed since listed) is told apart and not named, a missing one
// carries its error; keeping some of them moves each down over those not kept, and the bundle is
// exactly the kept files back to back, after what was pending before.
TEST(Pack, SideBySideReadsLandInPlaceAndKeptOnesCloseUp) {
    TempDir dir;
    std::vector<std::string> contents;
    for (std::size_t i = 0; i < 7; ++i) {
        contents.push_back(pseudo_random_bytes(i == 3 ? 0 : 1000 + 7919 * i, 30 + i));
        write_file(dir / ("f" + std::to_string(i)), contents.back());
    }
    const fs::path paths[] = {dir / "f0", dir / "f1", dir / "f2", dir / "f3", dir / "f4", dir / "f5", dir / "f6",
                              dir / "missing"};
    struct Case {
        std::size_t file;
        std::int64_t size_change;  // what the metadata said, against the real size
        bool keep;
    };
    const Case cases[] = {{0, 0, true}, {1, 0, false}, {2, 0, true}, {3, 0, true}, {4, -1, false},
                          {5, +3, false}, {6, 0, true}, {7, 0, false}};
    velmar::Workers workers(4);
    kitpress::PendingBundle pending;
    auto before = pending.read_file(paths[0], contents[0].size());  // a member pending from earlier
    ASSERT_TRUE(before.ok());
    std::vector<velmar::Blob> blobs(1);
    pending.keep("earlier", 0);
    std::vector<kitpress::PendingBundle::SideRead> reads;
    for (const auto& c : cases) {
        const std::uint64_t real = c.file < contents.size() ? contents[c.file].size() : 0;
        reads.push_back({&paths[c.file], real + c.size_change, 0, 0, {}, {}});
    }
    pending.read_side_by_side(reads, workers);
    std::string kept = contents[0];
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        const auto& c = cases[k];
        const auto& r = reads[k];
        if (c.file >= contents.size()) {
            ASSERT_FALSE(r.status.ok());
            EXPECT_EQ(r.status.error().message(), "No such file or directory");
            continue;
        }
        ASSERT_TRUE(r.status.ok()) << k;
        if (c.size_change != 0) {
            EXPECT_NE(r.got, r.expected) << k;
            EXPECT_TRUE(r.id.empty()) << k;
            continue;
        }
        EXPECT_EQ(r.got, contents[c.file].size()) << k;
        EXPECT_EQ(r.id, velmar::object_id_of(contents[c.file])) << k;
        if (!c.keep) continue;
        blobs.push_back({});
        pending.keep(r, "m" + std::to_string(k), blobs.size() - 1);
        kept += contents[c.file];
        EXPECT_EQ(pending.bytes(), kept.size()) << k;
    }
    std::vector<velmar::Bundle> bundles;
    kitpress::ObjectWriter writer(dir / "store", std::nullopt);
    ASSERT_TRUE(pending.flush(blobs, bundles, writer, &workers).ok());
    ASSERT_TRUE(writer.publish().ok());
    ASSERT_EQ(bundles.size(), 1u);
    EXPECT_EQ(bundles[0].hash, velmar::object_id_of(kept));
    EXPECT_EQ(read_file(kitpress::object_file(dir / "store", bundles[0].hash)), kept);
    ASSERT_EQ(bundles[0].members.size(), 5u);
    EXPECT_EQ(bundles[0].members[3].name, "m3");
    EXPECT_EQ(bundles[0].members[3].size, 0u);
    EXPECT_EQ(bundles[0].members[4].offset, 2 * contents[0].size() + contents[2].size());
}

// Chunks are copied by the kernel from the source file where the file systems allow it, else written
// from the bytes read (here: a source on another file system, when /dev/shm is one): the same objects
// and the same blobs either way.
TEST(Pack, ChunksAreTheSameWhetherCopiedOrWritten) {
    TempDir dir;
    if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
    const TempDir other_dir("/dev/shm");
    const fs::path other = other_dir.path();
    const std::string big = pseudo_random_bytes(9'000'000, 21);
    const std::string small = "small";
    std::map<std::string, std::string> stored[2];
    std::vector<velmar::Blob> blobs[2];
    const fs::path roots[2] = {dir / "src", fs::path(other)};
    for (int i = 0; i < 2; ++i) {
        std::vector<SourceFile> files = {add(roots[i], SourceTree::Shared, "a.pak", big),
                                         add(roots[i], SourceTree::Shared, "b.txt", small),
                                         add(roots[i], SourceTree::Shared, "c.pak", big + "tail")};
        const fs::path out = dir / ("out" + std::to_string(i));
        auto p = pack(files, out);
        ASSERT_TRUE(p.result.ok()) << p.result.error().full();
        blobs[i] = p.result->blobs;
        for (const auto& rel : list_files(out / "store")) stored[i][rel] = read_file(out / "store" / rel);
    }
    EXPECT_EQ(blobs[0], blobs[1]);
    EXPECT_EQ(stored[0], stored[1]);
    ASSERT_TRUE(blobs[0][0].chunks);
    EXPECT_GT(blobs[0][0].chunks->size(), 1u);
    std::string joined;
    for (const auto& id : *blobs[0][0].chunks) joined += stored[0].at(std::string(kitpress::object_hex(id).substr(0, 2)) + "/" + std::string(kitpress::object_hex(id)));
    EXPECT_EQ(joined, big);
}

TEST(Pack, VanishedSourceFileFailsWithTheSystemMessage) {
    TempDir dir;
    std::vector<SourceFile> files = {{dir / "s" / "gone.txt", "gone.txt", SourceTree::Shared}};
    auto p = pack(files, dir / "out");
    ASSERT_FALSE(p.result.ok());
    EXPECT_EQ(p.result.error().chain(), std::vector<std::string>{"No such file or directory"});
    EXPECT_EQ(p.progress, "");
}

// A pipe, a socket or a device among the sources is never read (a pipe would wait for a writer): the
// run fails naming it.
TEST(Pack, SpecialFileAmongTheSourcesFailsNamingIt) {
    TempDir dir;
    velmar::testing::make_fifo(dir / "s" / "pipe");
    velmar::testing::make_socket_file(dir / "s" / "socket");
    fs::create_symlink("/dev/zero", dir / "s" / "device");
    velmar::testing::Watchdog dog("packing a pipe");
    for (const char* name : {"pipe", "socket", "device"}) {
        SCOPED_TRACE(name);
        auto small = add(dir / "s", SourceTree::Shared, "small.txt", "small");
        std::vector<SourceFile> files = {small, {dir / "s" / name, name, SourceTree::Shared}};
        auto p = pack(files, dir / "out");
        ASSERT_FALSE(p.result.ok());
        EXPECT_EQ(p.result.error().chain(), std::vector<std::string>{(dir / "s" / name).string() + " is not a regular file"});
    }
}

std::vector<std::string> temporaries(const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& f : list_files(root))
        if (f.ends_with(".tmp")) out.push_back(f);
    return out;
}

// A run that fails keeps the objects it stored whole, each under its name, and leaves no temporary file;
// the next run finds them and does not write them again.
TEST(Pack, ObjectsStoredBeforeAFailureStayAndNoTemporaryRemains) {
    TempDir dir;
    const std::string big1 = pseudo_random_bytes(1'500'000, 1), big2 = pseudo_random_bytes(2'500'000, 2);
    auto a = add(dir / "s", SourceTree::Shared, "big1.bin", big1);
    auto b = add(dir / "s", SourceTree::Shared, "big2.bin", big2);
    auto c = add(dir / "s", SourceTree::Shared, "small.txt", "small");
    std::vector<SourceFile> failing = {a, b, c, {dir / "s" / "gone.bin", "gone.bin", SourceTree::Shared}};
    auto failed = pack(failing, dir / "out");
    ASSERT_FALSE(failed.result.ok());
    const auto store = dir / "out" / "store";
    EXPECT_TRUE(temporaries(store).empty());
    // The chunks of both large files (the small one's bundle was not complete when the run failed).
    const auto kept = stamps(store);
    std::string stored;
    for (const auto& [rel, stamp] : kept) stored += read_file(store / rel);
    EXPECT_EQ(stored.size(), big1.size() + big2.size());

    auto again = pack({a, b, c}, dir / "out");
    ASSERT_TRUE(again.result.ok()) << again.result.error().full();
    for (const auto& [rel, stamp] : kept) EXPECT_EQ(stamps(store).at(rel), stamp) << rel;
    EXPECT_EQ(list_files(store).size(), kept.size() + 1);  // and the bundle
}

// What a killed run left under kitpress's own names goes at the next run; nothing else does, and no link
// below the output folder is followed.
TEST(Pack, TheNextRunRemovesWhatAKilledRunLeft) {
    TempDir dir;
    const std::string dead = std::to_string(velmar::testing::unused_pid()), alive = std::to_string(::getppid());
    const fs::path out = dir / "out", store = out / "store", cache = dir / "cache" / "hash.json";
    const std::string hex = "ab" + std::string(62, 'c');
    const std::vector<fs::path> removed = {
        store / "ab" / (hex + ".tmp"),
        out / ("manifest-1.0.0.json." + dead + ".tmp"),
        out / ("manifest-0.9.json.sig." + dead + ".tmp"),
        cache.parent_path() / ("hash.json." + dead + ".tmp"),
    };
    const std::vector<fs::path> kept = {
        store / "ab" / "notes.tmp",                            // not an object's name
        store / "cd" / (hex + ".tmp"),                          // not in its own prefix folder
        store / ("ab" + std::string(62, 'c') + ".tmp"),         // not in a prefix folder
        out / ("manifest-1.0.0.json." + alive + ".tmp"),       // its process still runs
        out / ("release.json." + dead + ".tmp"),               // not a manifest's
        cache.parent_path() / ("other.json." + dead + ".tmp"),  // another cache's
        dir / "elsewhere" / ("ef" + std::string(62, 'e') + ".tmp"),
    };
    for (const auto& f : removed) write_file(f, "left");
    for (const auto& f : kept) write_file(f, "mine");
    fs::create_directory_symlink(dir / "elsewhere", store / "ef");

    auto p = pack({add(dir / "s", SourceTree::Shared, "a.txt", "a")}, out, std::nullopt, cache);
    ASSERT_TRUE(p.result.ok()) << p.result.error().full();
    for (const auto& f : removed) EXPECT_FALSE(fs::exists(f)) << f;
    for (const auto& f : kept) EXPECT_EQ(read_file(f), "mine") << f;
}

}  // namespace
