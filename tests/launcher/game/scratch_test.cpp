/*
 * Checks the names the launcher gives its temporary files and unpack folders, and the clean-up of
 * those an interrupted run left behind. The first three tests work on names alone: what the naming
 * functions build must fit the file system and be recognised again, and similar names of other
 * files must not be. The last test builds a real root in a temporary folder, runs remove_leftovers
 * on it once, and checks both what is gone and what is still there.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/text.hpp"
#include "launcher/game/scratch.hpp"
#include "tests/launcher/game/store_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velmar;
using namespace velmar::content_test;
using namespace velmar::game;

TEST(ScratchNames, TemporarySiblingFitsTheFileSystemAndIsKnownAgain) {
    // A leading dot, the full name, the two numbers, then the suffix; a short name is not cut.
    EXPECT_EQ(temp_sibling_name("a.swf", 42, 7), ".a.swf.42.7.velmar-tmp");
    for (std::size_t len : {1u, 200u, 229u, 230u, 240u, 255u}) {
        const std::string name(len, 'n');
        // The longest numbers tried: 7 and 20 digits. With the dots and the suffix they add 41
        // bytes, so a name of 255 would grow to 296 if it were not shortened.
        const std::string tmp = temp_sibling_name(name, 4194304, 18446744073709551615ull);
        EXPECT_LE(tmp.size(), kMaxNameBytes) << len;
        EXPECT_TRUE(is_temp_sibling_name(tmp)) << tmp;
    }
    // A cut never falls inside a character.
    std::string letters(100, 'x');
    while (letters.size() < 255) letters += "\xE2\x82\xAC";
    // 253 bytes are 100 letters and 51 whole three-byte characters; 254 adds the first byte of
    // another, which must not survive. The second call's number is one digit longer, which also
    // moves the room left for the name by one byte.
    EXPECT_TRUE(is_valid_utf8(temp_sibling_name(letters.substr(0, 253), 12345, 678)));
    EXPECT_TRUE(is_valid_utf8(temp_sibling_name(letters.substr(0, 254), 12345, 6789)));
}

TEST(ScratchNames, StagingFolderFitsAndTwoLongNamesGetTwoFolders) {
    EXPECT_EQ(staging_path("/r/app/pack.tar"), fs::path("/r/app/.pack.tar.velmar-untar"));
    // Two names of 252 bytes that differ only in byte 248. The dot and suffix add 14 bytes, so
    // shortening by a plain cut could drop the digit that tells them apart.
    const std::string a = std::string(247, 'a') + "1.tar", b = std::string(247, 'a') + "2.tar";
    const auto sa = staging_path(fs::path("/r") / a).filename().string(), sb = staging_path(fs::path("/r") / b).filename().string();
    EXPECT_LE(sa.size(), kMaxNameBytes);
    // With one folder for both, the contents of two archives would mix.
    EXPECT_NE(sa, sb);
    EXPECT_TRUE(is_staging_name(sa));
    EXPECT_EQ(staging_path(fs::path("/r") / a), staging_path(fs::path("/r") / a));  // the same name every run
}

TEST(ScratchNames, OnlyTheLauncherOwnNamesAreRecognised) {
    // An object's temporary name needs 64 lower-case hex digits, two numbers and ".tmp"; a
    // sibling's needs the leading dot, a non-empty name and two numbers. Near misses such as
    // "save.1.2.tmp" could be a user's own files.
    struct Case {
        const char* name;
        bool temp, staging, object_temp;
    } cases[] = {
        {".a.swf.12.0.velmar-tmp", true, false, false},
        {".installed-manifest.json.9.3.velmar-tmp", true, false, false},
        {"a.swf.12.0.velmar-tmp", false, false, false},  // not hidden
        {".a.swf.x.0.velmar-tmp", false, false, false},
        {"..1.2.velmar-tmp", false, false, false},
        {".velmar-tmp", false, false, false},
        {".pack.tar.velmar-untar", false, true, false},
        {"pack.tar.velmar-untar", false, false, false},
        {".velmar-untar", false, false, false},
        {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef.7.12.tmp", false, false, true},
        {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef.tmp", false, false, false},
        {"0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef.7.12.tmp", false, false, false},
        {"notes.tmp", false, false, false},
        {"save.1.2.tmp", false, false, false},
    };
    // Every name goes through all three checks, which also shows that no name here counts as two
    // kinds.
    for (const auto& c : cases) {
        EXPECT_EQ(is_temp_sibling_name(c.name), c.temp) << c.name;
        EXPECT_EQ(is_staging_name(c.name), c.staging) << c.name;
        EXPECT_EQ(is_object_temp_name(c.name), c.object_temp) << c.name;
    }
}

TEST(RemoveLeftovers, RemovesWhatRunsLeftAndNothingElse) {
    TempDir dir;
    const fs::path root = dir.path() / "root";
    const std::string hex(64, 'a');
    const std::vector<std::string> gone = {
        "app/.Vavur.exe.100.2.velmar-tmp",
        "app/deep/er/.x.bin.5.6.velmar-tmp",
        ".installed-manifest.json.100.0.velmar-tmp",
        "_cas/aa/" + hex + ".100.4.tmp",
        "app/data/.old.tar.velmar-untar/pack/a.txt",   // its archive is not in the release
        "app/data/.gone.tar.velmar-untar/x",           // its archive is not there at all
    };
    const std::vector<std::string> kept = {
        "app/Vavur.exe",
        "app/user.tmp",
        "app/.hidden",
        "_cas/aa/" + hex,
        "_cas/aa/" + hex + ".tmp",
        ".x.1.2.velmar-tmp.bak",
        "user-file.1.2.velmar-tmp",
        "other/.x.1.2.velmar-tmp",                      // not a folder of the launcher's
        "app/data/.pack.tar.velmar-untar/pack/a.txt",  // an unpack of the release's archive cut short
        "app/data/pack.tar",
        "app/data/old.tar",
    };
    // One byte per file, which makes the byte total below easy to count.
    for (const auto& rel : gone) write_file(root / rel, "x");
    for (const auto& rel : kept) write_file(root / rel, "x");
    fs::create_directories(dir.path() / "outside");
    write_file(dir.path() / "outside/.y.1.2.velmar-tmp", "x");
    // A link inside a folder that is searched, leading to a file whose name would match: following
    // it would delete something outside the root.
    fs::create_symlink(dir.path() / "outside", root / "app/linked");

    Manifest m;
    // old.tar is in the manifest for macOS only, which does not count as being in this release:
    // its unpack folder goes, though the archive itself stays. The folder of pack.tar, listed for
    // Windows, is kept.
    m.blobs = {{id_of("t"), 1, std::vector<std::string>{id_of("t")}, std::nullopt,
                {{Platform::Windows, "app/data/pack.tar", 0100644}, {Platform::Macos, "app/data/old.tar", 0100644}}}};
    const auto report = remove_leftovers(root, m);
    for (const auto& rel : gone) EXPECT_FALSE(exists_entry(root / rel)) << rel;
    for (const auto& rel : kept) EXPECT_TRUE(exists_entry(root / rel)) << rel;
    // The unpack folder itself must go, not just the file in it.
    EXPECT_FALSE(exists_entry(root / "app/data/.old.tar.velmar-untar"));
    EXPECT_TRUE(exists_entry(dir.path() / "outside/.y.1.2.velmar-tmp"));  // links are not followed
    // The four temporary files. Files inside removed unpack folders are not counted here, but
    // their bytes are: 4 + 2 = 6.
    EXPECT_EQ(report.files, 4u);
    EXPECT_EQ(report.folders, 2u);
    EXPECT_EQ(report.bytes, 6u);

    // A root without the launcher's folders, or none at all: nothing to do.
    EXPECT_EQ(remove_leftovers(dir.path() / "missing", m).files, 0u);
}

}  // namespace
