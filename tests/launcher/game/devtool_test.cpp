#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "launcher/game/manifest.hpp"
#include "tests/launcher/game/store_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velmar;
using namespace velmar::content_test;

struct Run {
    int status;
    std::string out;
};

// Runs a shell command line and collects its standard output and exit status.
Run run(const std::string& command) {
    Run r{-1, {}};
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int st = ::pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

std::string devtool() { return quoted(fs::path(VELMAR_BINARY_DIR) / "bin" / "velmar_devtool"); }

TEST(Devtool, HashAgreesWithB3sum) {
    TempDir dir;
    for (std::size_t size : {std::size_t{0}, std::size_t{1} << 20, (std::size_t{1} << 20) + 1}) {
        fs::path f = dir.path() / ("f" + std::to_string(size));
        write_file(f, pattern(size, 9));
        auto ours = run(devtool() + " hash " + quoted(f));
        auto theirs = run("b3sum --no-names " + quoted(f));
        ASSERT_EQ(ours.status, 0) << ours.out;
        ASSERT_EQ(theirs.status, 0) << "b3sum missing?";
        EXPECT_EQ(ours.out, "b3:" + theirs.out) << size;  // both end with one line feed
    }
    auto missing = run(devtool() + " hash " + quoted(dir.path() / "nope"));
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "opening " + (dir.path() / "nope").string() + ": No such file or directory\n");
}

TEST(Devtool, ManifestVerifyWithAGivenKey) {
    // RFC 8032, section 7.1, test 2 (the one-byte message 0x72).
    const std::string key = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";
    const std::string sig =
        "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
        "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00";
    TempDir dir;
    write_file(dir.path() / "m", "\x72");
    write_file(dir.path() / "m.sig", sig + "\r\n");
    auto ok = run(devtool() + " manifest-verify " + quoted(dir.path() / "m") + " " + quoted(dir.path() / "m.sig") +
                  " --pubkey " + key);
    EXPECT_EQ(ok.status, 0);
    EXPECT_EQ(ok.out, "ok\n");
    write_file(dir.path() / "m", "\x72\n");
    auto bad = run(devtool() + " manifest-verify " + quoted(dir.path() / "m") + " " + quoted(dir.path() / "m.sig") +
                   " --pubkey " + key);
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.out.rfind("manifest signature verify failed", 0), 0u) << bad.out;
}

TEST(Devtool, FormatReassembleAndVerify) {
    TempDir dir;
    const fs::path root = dir.path() / "root";
    Manifest m;
    m.version = "7";
    const std::string content = pattern(3000, 1);
    m.blobs = {Blob{id_of(content), content.size(), std::vector<std::string>{put_object(root, content)}, std::nullopt,
                    {{Platform::Windows, "app/VavurInvoker.swf", 0100644}}}};
    m.totals = compute_totals(m.blobs);
    // A compact form of the same manifest: manifest-fmt prints the writer's exact bytes.
    const std::string pretty = *serialize_manifest(m);
    std::string compact;
    for (char c : pretty)
        if (c != '\n' && c != ' ') compact.push_back(c);
    write_file(dir.path() / "manifest.json", compact);

    auto fmt = run(devtool() + " manifest-fmt " + quoted(dir.path() / "manifest.json"));
    EXPECT_EQ(fmt.status, 0);
    EXPECT_EQ(fmt.out, pretty);

    auto re = run(devtool() + " reassemble " + quoted(root) + " " + quoted(dir.path() / "manifest.json") + " windows");
    EXPECT_EQ(re.status, 0);
    EXPECT_EQ(re.out, "null\n");
    EXPECT_EQ(read_file(root / "app/VavurInvoker.swf"), content);

    auto none = run(devtool() + " verify " + quoted(root));
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.out, "no installed manifest\n");

    ASSERT_TRUE(game::write_installed_manifest(root, m).ok());
    auto clean = run(devtool() + " verify " + quoted(root));
    EXPECT_EQ(clean.status, 0);
    EXPECT_EQ(clean.out, "{\"checked\":1,\"mismatches\":[]}\n");
    write_file(root / "app/VavurInvoker.swf", "tampered");
    auto dirty = run(devtool() + " verify " + quoted(root));
    EXPECT_EQ(dirty.out, "{\"checked\":1,\"mismatches\":[\"" + id_of(content) + "\"]}\n");

    write_file(dir.path() / "broken.json", "{}");
    auto broken = run(devtool() + " reassemble " + quoted(root) + " " + quoted(dir.path() / "broken.json") + " macos");
    EXPECT_EQ(broken.status, 1);
    EXPECT_EQ(broken.out.rfind("manifest JSON parse failed: missing field `version`", 0), 0u) << broken.out;
}

}  // namespace
