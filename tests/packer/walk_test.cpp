// Collection of the three source trees: ignored names, links, order, destinations and modes.

#include <gtest/gtest.h>

#include "packer/walk.hpp"
#include "packer_test_util.hpp"

namespace {

using namespace packer_test;
using kitpress::SourceFile;
using kitpress::SourceTree;
using velmar::Destination;
using velmar::Platform;

// Keeps the order of the walk, so callers that check order can compare directly.
std::vector<std::string> rels(const std::vector<SourceFile>& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f.rel);
    return out;
}

// The kept names are near misses of the ignored ones: other letter case, "tmp" without its dot,
// "x.tmp.bak" with a further ending. An ignored name on a folder drops what is below it, at any
// depth, as with "deep/er/.git/HEAD". Both lists are written under one root, so this needs a file
// system that tells ".git" from ".GIT" and "Thumbs.db" from "thumbs.db".
TEST(Walk, IgnoredNames) {
    TempDir dir;
    const fs::path root = dir / "shared";
    const char* kept[] = {"thumbs.db", ".GIT", ".Git", "x.TMP", "tmp", "x.tmp.bak", "a.gitignore", "sub/.DS_Store.txt"};
    const char* ignored[] = {"x.tmp", ".tmp", "a.b.tmp", "Thumbs.db", ".DS_Store", "sub/Thumbs.db",
                             ".git/config", "deep/er/.git/HEAD", "cache.tmp/inside.txt"};
    for (const char* k : kept) write_file(root / k, "k");
    for (const char* i : ignored) write_file(root / i, "i");
    auto files = kitpress::walk_tree(root, SourceTree::Shared);
    ASSERT_TRUE(files.ok()) << files.error().full();
    auto got = rels(*files);
    // Both sides are sorted, so this test checks which files are collected and not their order.
    std::sort(got.begin(), got.end());
    std::vector<std::string> want(std::begin(kept), std::end(kept));
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
}

// The ignore rules apply to entries below the root, not to the root's own name; otherwise these
// two walks would come back empty.
TEST(Walk, RootNamedLikeAnIgnoredFolderIsWalked) {
    TempDir dir;
    write_file(dir / ".git" / "a.txt", "a");
    write_file(dir / "build.tmp" / "b.txt", "b");
    auto git = kitpress::walk_tree(dir / ".git", SourceTree::Shared);
    auto tmp = kitpress::walk_tree(dir / "build.tmp", SourceTree::Shared);
    ASSERT_TRUE(git.ok() && tmp.ok());
    EXPECT_EQ(rels(*git), std::vector<std::string>{"a.txt"});
    EXPECT_EQ(rels(*tmp), std::vector<std::string>{"b.txt"});
}

// The outside file is reachable in two ways, by a link to it and by a link to its folder, and
// neither may bring it in. The dangling link must not turn into an error, and the empty folder
// adds no entry.
TEST(Walk, LinksBelowTheRootAreNeitherCollectedNorFollowed) {
    TempDir dir;
    write_file(dir / "elsewhere" / "secret.txt", "s");
    write_file(dir / "shared" / "real.txt", "r");
    fs::create_symlink(dir / "elsewhere" / "secret.txt", dir / "shared" / "file-link.txt");
    fs::create_directory_symlink(dir / "elsewhere", dir / "shared" / "folder-link");
    fs::create_symlink(dir / "missing", dir / "shared" / "dangling");
    fs::create_directories(dir / "shared" / "empty");
    auto files = kitpress::walk_tree(dir / "shared", SourceTree::Shared);
    ASSERT_TRUE(files.ok());
    EXPECT_EQ(rels(*files), std::vector<std::string>{"real.txt"});

    // A root that is itself a link to a folder is walked through it; paths keep the root as typed.
    fs::create_directory_symlink(dir / "shared", dir / "root-link");
    auto through = kitpress::walk_tree(dir / "root-link", SourceTree::Shared);
    ASSERT_TRUE(through.ok());
    // One entry also shows that following the root's link does not extend to the links inside it.
    ASSERT_EQ(through->size(), 1u);
    EXPECT_EQ((*through)[0].path, dir / "root-link" / "real.txt");
}

// Whole relative paths are compared byte by byte, not folder by folder. Capitals come before small
// letters, and '-' (0x2d), '.' (0x2e) and '/' (0x2f) put "a-b/x" before "a.txt" before "a/b.txt".
// The trees are not merged: "0.txt" would sort before "B.txt", yet it follows the five shared
// files because it belongs to the Windows overlay.
TEST(Walk, OrderIsByteOrderPerTreeAndTreesInSequence) {
    TempDir dir;
    Build b = make_build_dirs(dir.path());
    for (const char* name : {"a/b.txt", "a.txt", "B.txt", "a-b/x", "Z/z"}) write_file(b.shared / name, "s");
    for (const char* name : {"0.txt", "Adobe AIR/x.dll"}) write_file(b.windows / name, "w");
    write_file(b.macos / "Contents" / "Info.plist", "m");
    auto files = kitpress::collect_source_files(b.shared, b.windows, b.macos);
    ASSERT_TRUE(files.ok());
    EXPECT_EQ(rels(*files), (std::vector<std::string>{"B.txt", "Z/z", "a-b/x", "a.txt", "a/b.txt", "0.txt",
                                                       "Adobe AIR/x.dll", "Contents/Info.plist"}));
    // Positions 0 to 4 are shared files, 5 and 6 the Windows overlay, 7 the macOS overlay.
    EXPECT_EQ((*files)[0].tree, SourceTree::Shared);
    EXPECT_EQ((*files)[5].tree, SourceTree::WindowsOverlay);
    EXPECT_EQ((*files)[7].tree, SourceTree::MacosOverlay);
    EXPECT_EQ((*files)[4].path, b.shared / "a" / "b.txt");
}

// The lone byte 0xe9 is not valid UTF-8, so `rel` carries the replacement character U+FFFD (bytes
// ef bf bd) in its place, while `path` keeps the bytes on disk. The file system must accept such a
// name for the test to set up.
TEST(Walk, NamesThatAreNotUtf8KeepTheirPlace) {
    TempDir dir;
    write_file(dir / "shared" / "caf\xe9.txt", "x");
    auto files = kitpress::walk_tree(dir / "shared", SourceTree::Shared);
    ASSERT_TRUE(files.ok());
    ASSERT_EQ(files->size(), 1u);
    EXPECT_EQ((*files)[0].rel, "caf\xef\xbf\xbd.txt");
    EXPECT_EQ((*files)[0].path.filename().string(), "caf\xe9.txt");  // still read through its real name
}

TEST(Walk, RootErrorsNameThePath) {
    TempDir dir;
    const fs::path missing = dir / "nope";
    auto r = kitpress::walk_tree(missing, SourceTree::Shared);
    ASSERT_FALSE(r.ok());
    // The chain runs from the outer message to its cause; the outer one holds the path and already
    // includes the cause's text.
    EXPECT_EQ(r.error().chain(), (std::vector<std::string>{"IO error for operation on " + missing.string() +
                                                               ": No such file or directory",
                                                           "No such file or directory"}));
    // A root that is a file would turn into a destination without a name: refused.
    write_file(dir / "file", "x");
    auto f = kitpress::walk_tree(dir / "file", SourceTree::Shared);
    ASSERT_FALSE(f.ok());
    EXPECT_NE(f.error().message().find("Not a directory"), std::string::npos);
    // An empty root contributes nothing.
    fs::create_directories(dir / "empty");
    auto e = kitpress::walk_tree(dir / "empty", SourceTree::Shared);
    ASSERT_TRUE(e.ok());
    EXPECT_TRUE(e->empty());
}

// `want` is compared as a vector, so its order counts: for shared files Windows comes before
// macOS.
struct DestCase {
    SourceTree tree;
    const char* rel;
    std::vector<Destination> want;
};

// The number in each destination is a file mode: 33188 is octal 100644 and 33261 is octal 100755,
// which adds the execute bits. On Windows the lower-case ending ".exe" earns them, so "SETUP.EXE"
// and "tool.exe.config" do not. On macOS the folder "Contents/MacOS/" does, so "Contents/MacOSX"
// stays plain, and so does a shared "helper.exe" in its macOS place.
TEST(Walk, DestinationsAndModes) {
    const DestCase cases[] = {
        {SourceTree::Shared, "ui/themes/a.css",
         {{Platform::Windows, "app/ui/themes/a.css", 33188},
          {Platform::Macos, "Vavur.app/Contents/Resources/ui/themes/a.css", 33188}}},
        {SourceTree::Shared, "tools/helper.exe",
         {{Platform::Windows, "app/tools/helper.exe", 33261},
          {Platform::Macos, "Vavur.app/Contents/Resources/tools/helper.exe", 33188}}},
        {SourceTree::WindowsOverlay, "Vavur.exe", {{Platform::Windows, "app/Vavur.exe", 33261}}},
        {SourceTree::WindowsOverlay, "SETUP.EXE", {{Platform::Windows, "app/SETUP.EXE", 33188}}},
        {SourceTree::WindowsOverlay, "tool.exe.config", {{Platform::Windows, "app/tool.exe.config", 33188}}},
        {SourceTree::MacosOverlay, "Contents/MacOS/Vavur", {{Platform::Macos, "Vavur.app/Contents/MacOS/Vavur", 33261}}},
        {SourceTree::MacosOverlay, "Contents/Info.plist", {{Platform::Macos, "Vavur.app/Contents/Info.plist", 33188}}},
        {SourceTree::MacosOverlay, "Contents/MacOSX", {{Platform::Macos, "Vavur.app/Contents/MacOSX", 33188}}},
    };
    for (const auto& c : cases) {
        // Destinations follow from `rel` and the tree alone; the path is a dummy and no file is
        // made.
        SourceFile f{"unused", c.rel, c.tree};
        EXPECT_EQ(kitpress::source_destinations(f), c.want) << c.rel;
    }
}

// A file of the shared tree and a file of an overlay on the same place both keep that destination.
TEST(Walk, CoincidingDestinationsAreBothKept) {
    // Each call sees a single file and cannot know of a clash. Shared "a.txt" lands on "app/a.txt"
    // like the Windows overlay's, and under "Contents/Resources/" like the macOS overlay's longer
    // path.
    const SourceFile shared{"s/a.txt", "a.txt", SourceTree::Shared};
    const SourceFile windows{"w/a.txt", "a.txt", SourceTree::WindowsOverlay};
    const SourceFile macos{"m/Contents/Resources/a.txt", "Contents/Resources/a.txt", SourceTree::MacosOverlay};
    EXPECT_EQ(kitpress::source_destinations(shared),
              (std::vector<Destination>{{Platform::Windows, "app/a.txt", 33188},
                                        {Platform::Macos, "Vavur.app/Contents/Resources/a.txt", 33188}}));
    EXPECT_EQ(kitpress::source_destinations(windows), (std::vector<Destination>{{Platform::Windows, "app/a.txt", 33188}}));
    EXPECT_EQ(kitpress::source_destinations(macos),
              (std::vector<Destination>{{Platform::Macos, "Vavur.app/Contents/Resources/a.txt", 33188}}));
}

}  // namespace
