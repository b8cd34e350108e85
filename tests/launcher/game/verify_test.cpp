#include <gtest/gtest.h>

#include "launcher/game/manifest.hpp"
#include "launcher/game/paths.hpp"
#include "launcher/game/verify.hpp"
#include "tests/launcher/game/store_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velmar;
using namespace velmar::content_test;

Blob file_blob(const std::string& content, std::vector<Destination> dests) {
    return Blob{id_of(content), content.size(), std::vector<std::string>{id_of(content)}, std::nullopt, std::move(dests)};
}
Destination win(std::string path) { return {Platform::Windows, std::move(path), 0100644}; }
Destination mac(std::string path) { return {Platform::Macos, std::move(path), 0100644}; }

TEST(InstalledManifest, AbsentInvalidAndRoundTrip) {
    TempDir dir;
    auto none = game::read_installed_manifest(dir.path());
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());

    write_file(dir.path() / "installed-manifest.json", "{\"version\":");
    auto bad = game::read_installed_manifest(dir.path());
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "installed manifest JSON parse failed");
    EXPECT_EQ(bad.error().chain().size(), 2u);

    Manifest m;
    m.version = "2.0";
    m.blobs = {file_blob("x", {win("app/x")})};
    m.totals = compute_totals(m.blobs);
    ASSERT_TRUE(game::write_installed_manifest(dir.path(), m).ok());
    auto back = game::read_installed_manifest(dir.path());
    ASSERT_TRUE(back.ok()) << back.error().full();
    ASSERT_TRUE(back->has_value());
    EXPECT_EQ(**back, m);
    // Written whole by rename over the old file: the writer's bytes, no temporary file left beside it.
    EXPECT_EQ(read_file(dir.path() / "installed-manifest.json"), *serialize_manifest(m));
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST(InstalledManifest, UnreadableFileIsAnError) {
    TempDir dir;
    fs::create_directories(dir.path() / "installed-manifest.json");  // exists, but cannot be read as a file
    auto r = game::read_installed_manifest(dir.path());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "reading " + (dir.path() / "installed-manifest.json").string());
}

TEST(InstalledManifest, FailedWriteKeepsThePreviousFile) {
    TempDir dir;
    Manifest old;
    old.version = "1";
    ASSERT_TRUE(game::write_installed_manifest(dir.path(), old).ok());
    Manifest next;
    next.version = "\xff";  // the writer refuses it before touching the disk
    EXPECT_FALSE(game::write_installed_manifest(dir.path(), next).ok());
    auto back = game::read_installed_manifest(dir.path());
    ASSERT_TRUE(back.ok() && back->has_value());
    EXPECT_EQ((*back)->version, "1");
}

TEST(VerifyInstall, ListsMissingAndAlteredInManifestOrder) {
    TempDir dir;
    Manifest m;
    m.blobs = {
        file_blob("one", {win("app/one"), mac("Vavur.app/one")}),
        file_blob("two", {win("app/two")}),
        file_blob("three", {win("app/three"), win("app/three-copy")}),
        file_blob("four", {win("app/../four")}),
        file_blob("mac only", {mac("Vavur.app/m")}),
    };
    write_file(dir.path() / "app/one", "one");
    write_file(dir.path() / "app/three", "altered");  // two missing, one altered, one invalid
    auto r = game::verify_install(dir.path(), m, Platform::Windows);
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_EQ(r->checked, 5u);
    EXPECT_EQ(r->mismatches, (std::vector<std::string>{id_of("two"), id_of("three"), id_of("three"), id_of("four")}));

    // An existing destination that cannot be hashed fails the whole check.
    fs::create_directories(dir.path() / "app/two");
    auto err = game::verify_install(dir.path(), m, Platform::Windows);
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.error().message(), "opening " + (dir.path() / "app/two").string());
}

// Several destinations naming one file (an overlay's copy over the shared one): only the last, the one
// the file holds once installed, is checked. A fresh install is never reported as tampered.
TEST(VerifyInstall, OnlyTheLastDestinationOfAFileCounts) {
    TempDir dir;
    Manifest m;
    m.blobs = {file_blob("shared swf", {win("app/VavurInvoker.swf"), mac("Vavur.app/VavurInvoker.swf")}),
               file_blob("overlay swf", {win("app//VavurInvoker.swf")}),
               file_blob("other", {win("app/other")})};
    write_file(dir.path() / "app/VavurInvoker.swf", "overlay swf");
    write_file(dir.path() / "app/other", "other");
    auto r = game::verify_install(dir.path(), m, Platform::Windows);
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_EQ(r->checked, 2u);
    EXPECT_TRUE(r->mismatches.empty());
    ASSERT_TRUE(game::write_installed_manifest(dir.path(), m).ok());
    EXPECT_TRUE(*game::integrity_check(dir.path()));
    write_file(dir.path() / "app/VavurInvoker.swf", "shared swf");
    EXPECT_FALSE(*game::integrity_check(dir.path()));
    EXPECT_EQ(game::verify_install(dir.path(), m, Platform::Windows)->mismatches,
              (std::vector<std::string>{id_of("overlay swf")}));
}

TEST(IntegrityCheck, AgainstTheInstalledManifest) {
    TempDir dir;
    auto none = game::integrity_check(dir.path());
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().full(), "integrity_check called with no installed manifest");

    Manifest m;
    m.blobs = {file_blob("mac swf", {mac("Vavur.app/VavurInvoker.swf")}), file_blob("other", {win("app/other.swf")})};
    ASSERT_TRUE(game::write_installed_manifest(dir.path(), m).ok());
    EXPECT_FALSE(*game::integrity_check(dir.path()));  // no Windows destination of that name

    // Two destinations end with the name: only the first in manifest order counts.
    m.blobs.push_back(file_blob("swf", {win("app/VavurInvoker.swf")}));
    m.blobs.push_back(file_blob("second", {win("app/old/VavurInvoker.swf")}));
    ASSERT_TRUE(game::write_installed_manifest(dir.path(), m).ok());
    EXPECT_FALSE(*game::integrity_check(dir.path()));  // file missing
    write_file(dir.path() / "app/VavurInvoker.swf", "swf");
    EXPECT_TRUE(*game::integrity_check(dir.path()));
    write_file(dir.path() / "app/VavurInvoker.swf", "tampered");
    write_file(dir.path() / "app/old/VavurInvoker.swf", "second");
    EXPECT_FALSE(*game::integrity_check(dir.path()));

    write_file(dir.path() / "installed-manifest.json", "[]");
    auto broken = game::integrity_check(dir.path());
    ASSERT_FALSE(broken.ok());
    EXPECT_EQ(broken.error().message(), "installed manifest JSON parse failed");
}

}  // namespace
