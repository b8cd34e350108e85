// Files that later runs or the launcher read are published whole: written to a temporary sibling, flushed
// to disk (each on its own, or the store's objects all at once), then renamed; the manifest and its
// signature come after the objects they name are durably in place; and a failure before the rename leaves
// the earlier file as it was.

#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <cstdlib>
#include <regex>
#include <sstream>

#include "packer/fsio.hpp"
#include "packer/hash_cache.hpp"
#include "packer/manifest.hpp"
#include "packer_test_util.hpp"

namespace {

using namespace packer_test;

TEST(Durability, EveryOutputIsFlushedThenRenamedIntoPlace) {
    if (!fs::exists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
    TempDir dir;
    Build b = make_build_dirs(dir.path());
    write_file(b.shared / "small.txt", "small");
    write_file(b.shared / "large.bin", pseudo_random_bytes(1'500'000, 9));
    auto args = b.args();
    args.push_back("--hash-cache");
    args.push_back((dir / "cache.json").string());
    std::vector<std::string> traced = {"/usr/bin/strace", "-f", "-qq", "-e", "trace=openat,open,fsync,syncfs,rename,renameat,renameat2",
                                       "-o", (dir / "trace.txt").string()};
    // LeakSanitizer cannot work under ptrace: a sanitized kitpress runs traced without it.
    const char* asan = std::getenv("ASAN_OPTIONS");
    traced.insert(traced.end() - 2, {"-E", std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") + "detect_leaks=0"});
    traced.insert(traced.end(), args.begin(), args.end());
    auto r = run_process(traced);
    ASSERT_EQ(r.exit_code, 0) << r.err;

    const std::regex open_re(R"re(open(?:at)?\((?:AT_FDCWD, )?"([^"]+)", ([A-Z_|]+)[^)]*\)\s+= (\d+))re");
    const std::regex fsync_re(R"re(fsync\((\d+)\)\s+= 0)re");
    const std::regex syncfs_re(R"re(syncfs\(\d+\)\s+= 0)re");
    const std::regex rename_re(R"re(rename(?:at2?)?\((?:AT_FDCWD, )?"([^"]+)", (?:AT_FDCWD, )?"([^"]+)"[^)]*\)\s+= 0)re");
    std::map<std::string, bool> synced_by_path;  // written path -> flushed since it was opened
    std::map<std::string, std::string> open_fd;  // fd -> path opened for writing
    std::vector<std::string> renamed_to;
    bool objects_durable = false;  // every object renamed so far is flushed with its folder
    bool key_read = false, wrote_before_key = false;
    std::istringstream lines(read_file(dir / "trace.txt"));
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_search(line, m, open_re)) {
            const std::string path = m[1], flags = m[2];
            if (path == b.key.string()) key_read = true;
            if (flags.find("O_WRONLY") != std::string::npos || flags.find("O_RDWR") != std::string::npos) {
                EXPECT_TRUE(path.ends_with(".tmp")) << "written in place: " << path;
                if (!key_read) wrote_before_key = true;
                open_fd[m[3]] = path;
                synced_by_path[path] = false;
            }
        } else if (std::regex_search(line, m, fsync_re)) {
            if (open_fd.count(m[1])) synced_by_path[open_fd[m[1]]] = true;
        } else if (std::regex_search(line, m, syncfs_re)) {
            for (auto& [path, synced] : synced_by_path) synced = true;
            if (!renamed_to.empty() && renamed_to.back().find("/store/") != std::string::npos) objects_durable = true;
        } else if (std::regex_search(line, m, rename_re)) {
            EXPECT_TRUE(synced_by_path[m[1]]) << "renamed before it was flushed: " << m[1];
            const bool object = std::string(m[2]).find("/store/") != std::string::npos;
            if (object) objects_durable = false;
            else EXPECT_TRUE(objects_durable) << "written before the objects were durable: " << m[2];
            renamed_to.push_back(m[2]);
        }
    }
    EXPECT_TRUE(key_read);
    EXPECT_FALSE(wrote_before_key);
    // Two objects, the hash cache, the manifest and its signature.
    EXPECT_EQ(renamed_to.size(), 5u);
    EXPECT_EQ(renamed_to.back(), (b.output / "manifest-1.0.0.json.sig").string());
}

TEST(Durability, SignatureWriteFailureKeepsTheEarlierPair) {
    TempDir dir;
    write_file(dir / "manifest-1.json", "old manifest");
    write_file(dir / "manifest-1.json.sig", "old signature");
    // A folder where this process's temporary signature file would go makes that write fail.
    fs::create_directories(kitpress::temp_sibling(dir / "manifest-1.json.sig"));
    auto key = kitpress::parse_sign_key(kSeedHex);
    std::FILE* devnull = std::fopen("/dev/null", "w");
    auto r = kitpress::write_signed_manifest({}, dir.path(), "1", "b", *key, devnull);
    std::fclose(devnull);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(read_file(dir / "manifest-1.json"), "old manifest");
    EXPECT_EQ(read_file(dir / "manifest-1.json.sig"), "old signature");
    EXPECT_FALSE(fs::exists(kitpress::temp_sibling(dir / "manifest-1.json")));
}

TEST(Durability, CacheWriteFailureKeepsTheEarlierCache) {
    TempDir dir;
    const fs::path cache = dir / "cache.json";
    write_file(cache, "{}");
    fs::create_directories(kitpress::temp_sibling(cache));
    kitpress::HashCache entries = {{"a|1|1", {"b3:" + std::string(64, '1'), {}}}};
    ASSERT_FALSE(kitpress::save_hash_cache(cache, entries).ok());
    EXPECT_EQ(read_file(cache), "{}");
    fs::remove(kitpress::temp_sibling(cache));
    ASSERT_TRUE(kitpress::save_hash_cache(cache, entries).ok());
    EXPECT_EQ(read_file(cache), kitpress::serialize_hash_cache(entries));
}

}  // namespace
