// A small generated build packed by the real program, checked with independent tools: b3sum for every
// object id, and the launcher's own reader, signature check and reassembly when the devtool is built.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <sstream>

#include "common/hash.hpp"
#include "common/manifest.hpp"
#include "packer_test_util.hpp"

namespace {

using namespace packer_test;

// SetUp looks for this exact path and skips the whole fixture when it is absent, so no test falls
// back on the hash code under test.
const char* const kB3sum = "/usr/bin/b3sum";

std::string devtool_binary() { return std::string(VELMAR_BINARY_DIR) + "/bin/velmar_devtool"; }

// "b3:" ids of files by b3sum, in the order given.
std::vector<std::string> b3sum_ids(const std::vector<fs::path>& files) {
    // With --no-names, b3sum prints one bare hex digest per line in argument order, so ids[i]
    // belongs to files[i]. A failed run is reported here but still returns whatever was printed,
    // so callers check the count or use at(), which throws on a short list.
    std::vector<std::string> argv = {kB3sum, "--no-names"};
    for (const auto& f : files) argv.push_back(f.string());
    auto r = run_process(argv);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> ids;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) ids.push_back("b3:" + line);
    return ids;
}

// Generates one build of shared files, a Windows overlay and a macOS tree in a temporary folder.
// The maps keep what was written under relative paths, so each test can compare the packed or
// reinstalled result with the original bytes.
class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip raised in SetUp also keeps the test body from running.
        if (!fs::exists(kB3sum)) GTEST_SKIP() << "b3sum is not installed";
        b_ = make_build_dirs(dir_.path());
        // The sizes sit on either side of the 1 MiB limit: edge.pak has exactly 1,048,576 bytes,
        // VavurInvoker.swf one fewer. The two strings files share size and seed, so they are equal
        // and must end up as destinations with the same blob id.
        sources_ = {
            {"ui/themes/a.css", "body{}"},
            {"data/strings.bin", pseudo_random_bytes(200'000, 1)},
            {"data/copy-of-strings.bin", pseudo_random_bytes(200'000, 1)},
            {"content/world.pak", pseudo_random_bytes(9'000'000, 2)},
            {"content/edge.pak", pseudo_random_bytes(1'048'576, 3)},
            {"content/empty.dat", ""},
            {"VavurInvoker.swf", pseudo_random_bytes(1'048'575, 4)},
        };
        for (const auto& [rel, content] : sources_) write_file(b_.shared / rel, content);
        // The overlay's a.css has the same relative path as the shared one but other contents,
        // which makes one install place with two candidate files.
        windows_ = {{"Vavur.exe", pseudo_random_bytes(70'000, 5)}, {"Adobe AIR/runtime.dll", pseudo_random_bytes(2'000'000, 6)},
                    {"ui/themes/a.css", "body{color:red}"}};
        for (const auto& [rel, content] : windows_) write_file(b_.windows / rel, content);
        write_file(b_.macos / "Contents/MacOS/Vavur", "mach-o");
        write_file(b_.macos / "Contents/Info.plist", "<plist/>");
        // Never part of a release.
        write_file(b_.shared / ".git/HEAD", "ref");
        write_file(b_.shared / "Thumbs.db", "x");
        // This one stays in the source tree for good, which is why the search for leftover
        // temporaries in SecondRunWritesNoObject passes over paths starting with "windows".
        write_file(b_.windows / "half-written.tmp", "x");
    }

    std::vector<std::string> args() const {
        auto a = b_.args("3.1.4");
        a.push_back("--hash-cache");
        a.push_back((dir_ / "cache.json").string());
        return a;
    }

    // Maps each object to its inode and modification time in nanoseconds. Replacing a file by
    // rename gives it another inode even when the bytes are equal, so two equal maps mean that no
    // object was added, removed or rewritten.
    std::map<std::string, std::pair<ino_t, std::int64_t>> store_stamps() const {
        std::map<std::string, std::pair<ino_t, std::int64_t>> out;
        for (const auto& rel : list_files(b_.output / "store")) {
            struct stat st {};
            ::stat((b_.output / "store" / rel).c_str(), &st);
            out[rel] = {st.st_ino, st.st_mtim.tv_sec * 1'000'000'000ll + st.st_mtim.tv_nsec};
        }
        return out;
    }

    TempDir dir_;
    Build b_;
    std::map<std::string, std::string> sources_, windows_;
};

TEST_F(EndToEnd, PackedStoreAndManifestCheckOut) {
    auto r = run_process(args());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    const fs::path manifest_path = b_.output / "manifest-3.1.4.json";
    const std::string text = read_file(manifest_path);
    auto parsed = velmar::parse_manifest_json(text);
    ASSERT_TRUE(parsed.ok()) << parsed.error().full();
    const velmar::Manifest& m = *parsed;

    // The three progress lines, in order, and nothing else.
    char gb[32];
    // Decimal gigabytes with two places: a total of 13,600,000 bytes would print as 0.01.
    std::snprintf(gb, sizeof gb, "%.2f", static_cast<double>(m.totals.windows.bytes) / 1e9);
    EXPECT_EQ(r.err, "collected 12 source files\npacked " + std::to_string(m.blobs.size()) + " blobs, " +
                         std::to_string(m.bundles.size()) + " bundles\nwrote " + manifest_path.string() + " (" +
                         std::to_string(m.blobs.size()) + " blobs, " + std::to_string(m.bundles.size()) +
                         " bundles, win " + gb + " GB / " + std::to_string(m.totals.windows.files) + " files) + .sig\n");

    // Every stored object is named by its BLAKE3 id, as b3sum computes it.
    std::vector<fs::path> objects;
    // Objects live in folders named by the first two hex digits of their id, and the file name is
    // the full hex without the "b3:" prefix. Both are checked against b3sum's answer.
    for (const auto& rel : list_files(b_.output / "store")) objects.push_back(b_.output / "store" / rel);
    ASSERT_FALSE(objects.empty());
    auto ids = b3sum_ids(objects);
    ASSERT_EQ(ids.size(), objects.size());
    for (std::size_t i = 0; i < objects.size(); ++i) {
        const std::string hex = objects[i].filename().string();
        EXPECT_EQ(ids[i], "b3:" + hex);
        EXPECT_EQ(objects[i].parent_path().filename().string(), hex.substr(0, 2));
    }

    // Every blob rebuilds to its source files, whose b3sum is the blob's id.
    auto object_bytes = [&](const std::string& id) {
        // Skips the three characters of "b3:", so "b3:ab12..." is read from store/ab/ab12...
        return read_file(b_.output / "store" / id.substr(3, 2) / id.substr(3));
    };
    std::size_t destinations = 0;
    for (const auto& blob : m.blobs) {
        std::string rebuilt;
        if (blob.chunks) {
            EXPECT_FALSE(blob.bundle);
            // Chunks carry no offsets here; the order of the list alone puts the file together.
            for (const auto& c : *blob.chunks) rebuilt += object_bytes(c);
        } else {
            ASSERT_TRUE(blob.bundle);
            auto bundle = std::find_if(m.bundles.begin(), m.bundles.end(), [&](const auto& x) { return x.hash == *blob.bundle; });
            ASSERT_NE(bundle, m.bundles.end());
            const std::string bytes = object_bytes(bundle->hash);
            // A blob names its bundle but not its place in it, so the member is found by size and
            // then by hash. Without a match, rebuilt stays empty and the size check below fails
            // for a blob that isn't empty.
            for (const auto& member : bundle->members)
                if (member.size == blob.size && velmar::object_id_of(bytes.substr(member.offset, member.size)) == blob.hash)
                    rebuilt = bytes.substr(member.offset, member.size);
        }
        EXPECT_EQ(rebuilt.size(), blob.size);
        for (const auto& d : blob.destinations) {
            ++destinations;
            fs::path source;
            if (d.path.starts_with("app/")) {
                // A place the overlay shares with the shared tree holds both files, one blob each.
                const std::string rel = d.path.substr(4);
                // The rebuilt bytes decide which file is meant. For app/ui/themes/a.css,
                // "body{color:red}" leads to the overlay and "body{}" to the shared tree.
                source = windows_.count(rel) && read_file(b_.windows / rel) == rebuilt ? b_.windows / rel : b_.shared / rel;
            } else if (d.path.starts_with("Vavur.app/Contents/Resources/")) {
                // 29 is the length of "Vavur.app/Contents/Resources/"; the 10 below removes only
                // "Vavur.app/", as the macOS tree already starts at Contents.
                source = b_.shared / d.path.substr(29);
            } else {
                source = b_.macos / d.path.substr(10);
            }
            EXPECT_EQ(read_file(source), rebuilt) << d.path;
            EXPECT_EQ(b3sum_ids({source}).at(0), blob.hash) << d.path;
        }
    }
    // 7 shared files on two platforms, 3 + 2 overlay files (one of them on the place of the shared a.css).
    EXPECT_EQ(destinations, 7u * 2 + 3 + 2);
    // Both files for the a.css place are counted, giving 10, although only 9 distinct paths get
    // installed.
    EXPECT_EQ(m.totals.windows.files, 7u + 3);
}

// Packs twice into the same output folder, so the second run finds every object already stored.
TEST_F(EndToEnd, SecondRunWritesNoObject) {
    ASSERT_EQ(run_process(args()).exit_code, 0);
    const auto before = store_stamps();
    const std::string first = read_file(b_.output / "manifest-3.1.4.json");
    auto again = run_process(args());
    ASSERT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(store_stamps(), before);
    auto a = velmar::parse_manifest_json(first);
    auto b = velmar::parse_manifest_json(read_file(b_.output / "manifest-3.1.4.json"));
    ASSERT_TRUE(a.ok() && b.ok());
    // The parsed lists are compared instead of the text, because the manifest also records its
    // creation time, which may differ between the runs.
    EXPECT_EQ(a->blobs, b->blobs);
    EXPECT_EQ(a->bundles, b->bundles);
    // No temporary file is left anywhere.
    for (const auto& rel : list_files(dir_.path())) EXPECT_FALSE(rel.ends_with(".tmp") && !rel.starts_with("windows")) << rel;
}

TEST_F(EndToEnd, LauncherAcceptsAndRebuildsTheRelease) {
    if (!fs::exists(devtool_binary())) GTEST_SKIP() << "velmar_devtool is not built";
    ASSERT_EQ(run_process(args()).exit_code, 0);
    const fs::path manifest = b_.output / "manifest-3.1.4.json";
    fs::path sig = manifest;
    sig += ".sig";
    auto verified = run_process({devtool_binary(), "manifest-verify", manifest.string(), sig.string(), "--pubkey", kPublicHex});
    EXPECT_EQ(verified.exit_code, 0) << verified.out << verified.err;

    const fs::path root = dir_ / "install";
    fs::create_directories(root);
    // The reassembly takes its objects from _cas under the install root, so the packed store is
    // copied there unchanged.
    fs::copy(b_.output / "store", root / "_cas", fs::copy_options::recursive);
    auto rebuilt = run_process({devtool_binary(), "reassemble", root.string(), manifest.string(), "windows"});
    ASSERT_EQ(rebuilt.exit_code, 0) << rebuilt.out << rebuilt.err;
    std::size_t checked = 0;
    for (const auto& [rel, content] : sources_) {
        // The overlay wins this place, so the shared contents must not be expected; the next loop
        // checks the overlay's version.
        if (windows_.count(rel)) continue;
        EXPECT_EQ(read_file(root / "app" / rel), content) << rel;
        ++checked;
    }
    for (const auto& [rel, content] : windows_) {
        EXPECT_EQ(read_file(root / "app" / rel), content) << rel;
        ++checked;
    }
    // 7 shared files less the replaced a.css, plus 3 overlay files: 6 + 3 = 9. The count also
    // catches loops that checked too little.
    EXPECT_EQ(checked, 9u);
    EXPECT_FALSE(fs::exists(root / "app" / "Thumbs.db"));
}

}  // namespace
