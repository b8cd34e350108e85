/*
 * Drives the built velmar_devtool binary as a separate process and checks what its subcommands
 * print, return and leave on disk. Most checks go through the shell helper, which collects the
 * output and exit status; the kill test starts the binary directly so that it holds the process id
 * to signal. Each test builds its inputs in its own temporary directory, so no state passes from
 * one test to the next. Within a test the order matters, since later commands work on the files
 * and manifests that earlier steps left behind.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "launcher/game/manifest.hpp"
#include "tests/launcher/game/store_fixture.hpp"

// POSIX has the program declare this itself; posix_spawn needs it to hand the test's environment
// on to the child.
extern "C" char** environ;

namespace {

namespace fs = std::filesystem;
using namespace velmar;
using namespace velmar::content_test;

// The status is the exit code, or -1 when the pipe could not be opened or the command did not exit
// normally. Only standard output is collected, so a message asserted on through it has to be
// printed there.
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
    // Closing waits for the command, so it comes after reading to end of file; closing earlier
    // could break the pipe under a command that is still writing.
    int st = ::pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// Single quotes keep spaces and shell characters literal; the path itself must not contain a
// single quote.
std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

std::string devtool() { return quoted(fs::path(VELMAR_BINARY_DIR) / "bin" / "velmar_devtool"); }

// Starts the devtool with standard output and error discarded; returns its process id.
pid_t spawn_devtool(const std::vector<std::string>& args) {
    // No shell is involved, so the path goes in unquoted and the returned id belongs to the tool
    // itself, which is what a kill must hit.
    std::vector<std::string> argv = {(fs::path(VELMAR_BINARY_DIR) / "bin" / "velmar_devtool").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    // These pointers refer into the strings of argv, so argv must not grow or change from here
    // until the spawn.
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Blocks until the child is gone and reaps it. A child ended by a signal gives -1, which cannot be
// confused with an exit code.
int wait_exit(pid_t pid) {
    int st = 0;
    ::waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(Devtool, ReassemblyKilledAtAnyMomentLeavesEachFileOldOrNew) {
    TempDir dir;
    const fs::path root = dir.path() / "root";
    // Small files cut out of one bundle and large files of several chunks, every one with an old version.
    Manifest m;
    std::map<std::string, std::pair<std::string, std::string>> files;  // path -> old, new
    std::string bundle_bytes;
    Bundle bundle;
    for (int i = 0; i < 200; ++i) {
        const std::string path = fmt::format("app/d{}/f{}.dat", i % 7, i), fresh = pattern(200 + (i * 997) % 40000, i);
        // The last value is the member's offset, taken before its bytes are appended. File 0 has
        // 200 bytes at offset 0, file 1 has 1197 at offset 200, and file 2 starts at 1397.
        bundle.members.push_back({path, fresh.size(), bundle_bytes.size()});
        bundle_bytes += fresh;
        files[path] = {"old " + path, fresh};
        m.blobs.push_back(Blob{id_of(fresh), fresh.size(), std::nullopt, std::nullopt,
                               {{Platform::Windows, path, 0100644}}});
    }
    bundle.size = bundle_bytes.size();
    bundle.hash = put_object(root, bundle_bytes);
    // The bundle's hash is known only once all its bytes are joined, so the small blobs get it
    // here. This must run before the large blobs are added, which name chunks instead.
    for (auto& blob : m.blobs) blob.bundle = bundle.hash;
    m.bundles = {bundle};
    for (int i = 0; i < 4; ++i) {
        std::vector<std::string> chunks;
        std::string fresh;
        for (int c = 0; c < 3; ++c) {
            // The second argument runs from 1000 to 1011 without repeats and stays clear of the 0
            // to 199 used above. Big file 0 is 1048576 + 1049576 + 1050576 = 3148728 bytes.
            const std::string part = pattern((1 << 20) + c * 1000 + i, 1000 + i * 3 + c);
            chunks.push_back(put_object(root, part));
            fresh += part;
        }
        const std::string path = fmt::format("data/big{}.pak", i);
        files[path] = {"old " + path, fresh};
        m.blobs.push_back(Blob{id_of(fresh), fresh.size(), chunks, std::nullopt, {{Platform::Windows, path, 0100644}}});
    }
    const fs::path manifest = dir.path() / "manifest.json";
    write_file(manifest, *serialize_manifest(m));
    const std::vector<std::string> args = {"reassemble", root.string(), manifest.string(), "windows"};

    // How long one whole run takes here, on a copy: the kills fall anywhere inside it.
    for (const auto& [path, versions] : files) write_file(root / path, versions.first);
    // Timing a copy leaves root with its old files, and the copy brings along what the run needs
    // from root.
    const fs::path copy = dir.path() / "copy";
    fs::copy(root, copy, fs::copy_options::recursive);
    ::sync();  // the copy's own write-back is not part of the run
    const auto t0 = std::chrono::steady_clock::now();
    auto first = run(devtool() + " reassemble " + quoted(copy) + " " + quoted(manifest) + " windows");
    ASSERT_EQ(first.status, 0) << first.out;
    const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);

    // The fixed seed repeats the same generator sequence on every test run, while the delays still
    // scale with the measured time.
    std::mt19937 rng(42);
    std::uniform_int_distribution<long> when(0, whole.count());
    int cut_short = 0;  // rounds killed before every file was new
    for (int round = 0; round < 8; ++round) {
        // Every round starts from old content again; otherwise files renewed in an earlier round
        // would count as new in this one.
        for (const auto& [path, versions] : files) write_file(root / path, versions.first);
        ::sync();
        pid_t pid = spawn_devtool(args);
        ASSERT_GT(pid, 0);
        std::this_thread::sleep_for(std::chrono::microseconds(when(rng)));
        ::kill(pid, SIGKILL);
        // The process must be gone before the files are read, or it could still change them during
        // the comparison. If it had already finished, the kill has no effect and this just
        // collects it.
        wait_exit(pid);
        std::size_t fresh = 0;
        for (const auto& [path, versions] : files) {
            const std::string now = read_file(root / path);
            // The whole content is compared, so a truncated file or a mix of both versions matches
            // neither and fails.
            ASSERT_TRUE(now == versions.first || now == versions.second) << path << " after round " << round;
            if (now == versions.second) ++fresh;
        }
        if (fresh < files.size()) ++cut_short;
    }
    // If every kill came after the work was done, the rounds would have shown nothing about
    // interruption.
    EXPECT_GT(cut_short, 0);
    // A full run over whatever the last kill left behind must succeed and bring every file to its
    // new version.
    ASSERT_EQ(wait_exit(spawn_devtool(args)), 0);
    for (const auto& [path, versions] : files) EXPECT_EQ(read_file(root / path), versions.second) << path;
}

TEST(Devtool, HashAgreesWithB3sum) {
    TempDir dir;
    // An empty file, exactly 1 MiB, and one byte more.
    for (std::size_t size : {std::size_t{0}, std::size_t{1} << 20, (std::size_t{1} << 20) + 1}) {
        fs::path f = dir.path() / ("f" + std::to_string(size));
        write_file(f, pattern(size, 9));
        auto ours = run(devtool() + " hash " + quoted(f));
        // Without names b3sum prints just the digest, which leaves the tool's "b3:" prefix as the
        // sole difference.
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
    // The signature file ends in a carriage return and line feed, which verification has to
    // tolerate.
    write_file(dir.path() / "m.sig", sig + "\r\n");
    auto ok = run(devtool() + " manifest-verify " + quoted(dir.path() / "m") + " " + quoted(dir.path() / "m.sig") +
                  " --pubkey " + key);
    EXPECT_EQ(ok.status, 0);
    EXPECT_EQ(ok.out, "ok\n");
    // One added line feed makes the message two bytes long. The signature covers the exact bytes,
    // so the message, unlike the signature file, must not be trimmed.
    write_file(dir.path() / "m", "\x72\n");
    auto bad = run(devtool() + " manifest-verify " + quoted(dir.path() / "m") + " " + quoted(dir.path() / "m.sig") +
                   " --pubkey " + key);
    EXPECT_EQ(bad.status, 1);
    // Searching backwards from position 0 gives 0 only if the text starts with this prefix;
    // whatever follows it is left open.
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
    // Blanks are dropped everywhere, even inside strings, so the manifest built above must not
    // hold a value with a space in it.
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

    // Reassembling alone does not record a manifest as installed, so verify has nothing to check
    // against until the next step writes one.
    auto none = run(devtool() + " verify " + quoted(root));
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.out, "no installed manifest\n");

    ASSERT_TRUE(game::write_installed_manifest(root, m).ok());
    auto clean = run(devtool() + " verify " + quoted(root));
    EXPECT_EQ(clean.status, 0);
    EXPECT_EQ(clean.out, "{\"checked\":1,\"mismatches\":[]}\n");
    write_file(root / "app/VavurInvoker.swf", "tampered");
    auto dirty = run(devtool() + " verify " + quoted(root));
    // The mismatch is reported by the blob's id, not by the path of the changed file.
    EXPECT_EQ(dirty.out, "{\"checked\":1,\"mismatches\":[\"" + id_of(content) + "\"]}\n");

    write_file(dir.path() / "broken.json", "{}");
    auto broken = run(devtool() + " reassemble " + quoted(root) + " " + quoted(dir.path() / "broken.json") + " macos");
    EXPECT_EQ(broken.status, 1);
    EXPECT_EQ(broken.out.rfind("manifest JSON parse failed: missing field `version`", 0), 0u) << broken.out;
}

}  // namespace
