// The hash cache: its strict reader, its compact form, and reuse of unchanged large files.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <ctime>

#include "common/hash.hpp"
#include "packer/hash_cache.hpp"
#include "packer/pack.hpp"
#include "packer/store.hpp"
#include "packer_test_util.hpp"

namespace {

using namespace packer_test;
using kitpress::CachedFile;
using kitpress::HashCache;
using kitpress::SourceFile;
using kitpress::SourceTree;

// Well-formed ids made up for the tests. When one comes back in a result, it can only have come
// from a cache entry and not from hashing a file.
const std::string kId1 = "b3:" + std::string(64, '1');
const std::string kId2 = "b3:" + std::string(64, '2');

TEST(HashCache, AcceptedForms) {
    struct Case {
        const char* text;
        HashCache want;
    };
    const Case cases[] = {
        {"{}", {}},
        {" \t\r\n{}\n ", {}},
        {R"({"k":{"hash":"h","chunks":[["c",5],["d",0]]}})", {{"k", {"h", {{"c", 5}, {"d", 0}}}}}},
        {R"({"k":{"chunks":[],"note":{"x":[1,2.5e3,null,true]},"hash":"h"}})", {{"k", {"h", {}}}}},
        {R"({"k":["h",[["c",18446744073709551615]]]})", {{"k", {"h", {{"c", 18446744073709551615ull}}}}}},
        {R"({"k":["old",[]],"k":["new",[]]})", {{"k", {"new", {}}}}},
        {R"({"C:\\game\\a.bin|1|2":{"hash":"\u0068","chunks":[]}})", {{"C:\\game\\a.bin|1|2", {"h", {}}}}},
    };
    for (const auto& c : cases) {
        auto r = kitpress::parse_hash_cache(c.text);
        ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().full();
        EXPECT_EQ(*r, c.want) << c.text;
    }
}

TEST(HashCache, RefusedForms) {
    // The outer map and the entry add two levels to the arrays: 126 + 2 = 128 levels are accepted
    // and 129 are refused. The two texts differ only in that one level, so the refusal below must
    // come from the depth.
    std::string deep_ok = R"({"k":{"hash":"h","chunks":[],"x":)" + std::string(126, '[') + std::string(126, ']') + "}}";
    std::string too_deep = R"({"k":{"hash":"h","chunks":[],"x":)" + std::string(127, '[') + std::string(127, ']') + "}}";
    ASSERT_TRUE(kitpress::parse_hash_cache(deep_ok).ok());
    struct Case {
        // A std::string and not a C string, because one case holds a zero byte. Built with its
        // length of 10, it keeps the bytes after the zero; cut off there it would read "{}" and be
        // accepted.
        std::string text;
        const char* message;
    };
    // A repeated field inside an entry is an error, unlike a repeated key of the outer map.
    // Positions count from one: in "{} x" the x stands at column 4.
    const Case cases[] = {
        {"{} x", "trailing characters at line 1 column 4"},
        {"{}{}", "trailing characters"},
        {std::string("{}\0{\"k\":1}", 10), "trailing characters"},
        {"", "EOF while parsing a value"},
        {"[]", "expected a map"},
        {"{\"k\":{\"chunks\":[]}}", "missing field `hash`"},
        {"{\"k\":{\"hash\":\"h\"}}", "missing field `chunks`"},
        {"{\"k\":{\"hash\":\"a\",\"hash\":\"b\",\"chunks\":[]}}", "duplicate field `hash`"},
        {"{\"k\":{\"hash\":\"a\",\"chunks\":[],\"chunks\":[]}}", "duplicate field `chunks`"},
        {"{\"k\":[\"h\"]}", "invalid length 1"},
        {"{\"k\":[\"h\",[],1]}", "trailing elements"},
        {"{\"k\":{\"hash\":\"h\",\"chunks\":[[\"c\",-1]]}}", "negative number"},
        {"{\"k\":{\"hash\":\"h\",\"chunks\":[[\"c\",1.0]]}}", "floating point number"},
        {"{\"k\":{\"hash\":\"h\",\"chunks\":[[\"c\",18446744073709551616]]}}", "number out of range"},
        {"{\"k\":{\"hash\":5,\"chunks\":[]}}", "expected a string"},
        {"{\n  \"k\": 5\n}", "expected a cached file at line 2 column 8"},
        {too_deep, "recursion limit exceeded"},
        {"{\"k\xff\":[\"h\",[]]}", "stream did not contain valid UTF-8"},
    };
    for (const auto& c : cases) {
        auto r = kitpress::parse_hash_cache(c.text);
        ASSERT_FALSE(r.ok()) << c.text;
        // Only a part of the message has to match, so most cases leave out the position.
        EXPECT_NE(r.error().message().find(c.message), std::string::npos) << c.text << " -> " << r.error().message();
        // The parser returns the bare error, with no context wrapped around it.
        EXPECT_EQ(r.error().chain().size(), 1u);
    }
}

TEST(HashCache, CompactFormRoundTrips) {
    HashCache one = {{"C:\\game\\a.bin|1048576|1700000000123", {kId1, {{kId1, 1048576}}}}};
    EXPECT_EQ(kitpress::serialize_hash_cache(one),
              R"({"C:\\game\\a.bin|1048576|1700000000123":{"hash":")" + kId1 + R"(","chunks":[[")" + kId1 +
                  R"(",1048576]]}})");
    EXPECT_EQ(kitpress::serialize_hash_cache({}), "{}");
    // The second key holds a quote and a newline, which must be escaped on writing and restored on
    // reading. The entries cover both an empty chunk list and one with several chunks, whose order
    // counts.
    HashCache many = {{"a|1|1", {kId1, {}}}, {"b\"\n|2|2", {kId2, {{kId1, 7}, {kId2, 9}}}}};
    auto back = kitpress::parse_hash_cache(kitpress::serialize_hash_cache(many));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, many);
}

TEST(HashCache, KeyIsPathAsTypedSizeAndMilliseconds) {
    TempDir dir;
    write_file(dir / "rel" / "big.bin", "12345");
    // The first time is the access time, the second the modification time. 987,654,321 ns must
    // become 987 ms: the fraction is cut off, where rounding would give 988.
    struct timespec times[2] = {{1'700'000'000, 987'654'321}, {1'700'000'000, 987'654'321}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "rel" / "big.bin").c_str(), times, 0), 0);
    SourceFile f{dir / "rel" / "big.bin", "big.bin", SourceTree::Shared};
    auto key = kitpress::cache_key(f);
    ASSERT_TRUE(key.ok());
    // The path is the one the file is opened by, not the relative name "big.bin" that SourceFile
    // also carries.
    EXPECT_EQ(*key, (dir / "rel" / "big.bin").string() + "|5|1700000000987");

    // Ten seconds before the epoch has no unsigned millisecond value, so the key is refused
    // instead of wrapping round or being clamped to zero.
    struct timespec old[2] = {{-10, 0}, {-10, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, f.path.c_str(), old, 0), 0);
    auto refused = kitpress::cache_key(f);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "second time provided was later than self");
}

// Runs the packer in-process on one large and one small file. Repeated calls to pack() share the
// output store and, unless told otherwise, the cache, so a test can alter either between two runs
// and see what the next one makes of it.
class HashCacheRuns : public ::testing::Test {
protected:
    void SetUp() override {
        // Above the 1 MiB limit, so the file is chunked and cached, yet it still yields a single
        // chunk. The chunk's id is therefore the id of the whole file, which the tests use to find
        // it in the store.
        big_ = pseudo_random_bytes(2'200'000, 42);
        write_file(dir_ / "s" / "big.bin", big_);
        write_file(dir_ / "s" / "small.txt", "small");
        files_ = {{dir_ / "s" / "big.bin", "big.bin", SourceTree::Shared},
                  {dir_ / "s" / "small.txt", "small.txt", SourceTree::Shared}};
    }

    // Always writes to dir_/out. Progress output goes to /dev/null, and the sink is closed before
    // the result is handed back, whether or not the run succeeded.
    velmar::Result<kitpress::PackResult> pack(const std::vector<SourceFile>& files, bool with_cache = true,
                                              const std::optional<fs::path>& upstream = std::nullopt) {
        std::FILE* sink = std::fopen("/dev/null", "w");
        auto r = kitpress::pack_objects(files, dir_ / "out", upstream,
                                        with_cache ? std::optional<fs::path>(cache_path()) : std::nullopt, sink);
        std::fclose(sink);
        return r;
    }
    // Neither folder exists at first, so a successful first run has to create both.
    fs::path cache_path() const { return dir_ / "cache" / "nested" / "hash-cache.json"; }
    HashCache saved() const {
        auto parsed = kitpress::parse_hash_cache(read_file(cache_path()));
        EXPECT_TRUE(parsed.ok());
        // An empty cache after a parse failure lets the test go on to fail at its own lookups
        // instead of reading a result that isn't there.
        return parsed.ok() ? *parsed : HashCache{};
    }
    // Reads the file's size and time at the moment of the call, so after a change of time it gives
    // the new key. Take the old key beforehand if it is still needed.
    std::string key_of(const SourceFile& f) const { return kitpress::cache_key(f).value(); }

    TempDir dir_;
    std::string big_;
    std::vector<SourceFile> files_;
};

TEST_F(HashCacheRuns, RecordsLargeFilesOnlyAndCreatesTheFolder) {
    ASSERT_TRUE(pack(files_).ok());
    HashCache cache = saved();
    // small.txt goes into a bundle and gets no entry.
    ASSERT_EQ(cache.size(), 1u);
    const CachedFile& entry = cache.at(key_of(files_[0]));
    EXPECT_EQ(entry.hash, velmar::object_id_of(big_));
    EXPECT_EQ(entry.chunks, (std::vector<std::pair<std::string, std::uint64_t>>{{velmar::object_id_of(big_), big_.size()}}));
    EXPECT_EQ(list_files(dir_ / "cache"), std::vector<std::string>{"nested/hash-cache.json"});  // no temporary left
}

TEST_F(HashCacheRuns, EntryWhoseChunksExistIsTrustedWithoutReadingTheFile) {
    ASSERT_TRUE(pack(files_).ok());
    // Point the entry at another stored object: if the file were read, the real chunk would come back.
    auto first = pack(files_);
    // The bundle holding small.txt serves as the other object: it is really in the store, so the
    // altered entry passes the check that its chunks exist.
    const std::string bundle = first->bundles.at(0).hash;
    HashCache cache = saved();
    // Its length as stored: a whole object.
    cache[key_of(files_[0])] = {kId2, {{bundle, first->bundles.at(0).size}}};
    write_file(cache_path(), kitpress::serialize_hash_cache(cache));
    auto r = pack(files_);
    ASSERT_TRUE(r.ok());
    // kId2 is the hash of nothing here, so seeing it shows that the entry was used as it stood.
    EXPECT_EQ(r->blobs[0].hash, kId2);
    EXPECT_EQ(r->blobs[0].chunks, std::vector<std::string>{bundle});
    // The size is that of the source file, 2,200,000 bytes, and not the length of the chunk that
    // the entry names.
    EXPECT_EQ(r->blobs[0].size, big_.size());
}

TEST_F(HashCacheRuns, EntryWithMissingChunksIsReplaced) {
    ASSERT_TRUE(pack(files_).ok());
    const std::string chunk = velmar::object_id_of(big_);
    HashCache cache = saved();
    // The first chunk is present and whole, so this entry fails only on its second: one missing
    // chunk is enough to discard all of it.
    cache[key_of(files_[0])] = {kId2, {{chunk, big_.size()}, {kId1, 1}}};  // kId1 is in no store
    write_file(cache_path(), kitpress::serialize_hash_cache(cache));
    auto r = pack(files_);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->blobs[0].hash, chunk);
    // The rebuilt entry also replaces the wrong one on disk under the same key, so the next run
    // can use it.
    EXPECT_EQ(saved().at(key_of(files_[0])).hash, chunk);
}

// A chunk cut short in the output store (an interrupted copy, a full disk) is no reason to trust the
// entry: the file is read again and the chunk written whole, with or without the cache.
TEST_F(HashCacheRuns, AChunkCutShortInTheStoreIsWrittenAgain) {
    const fs::path chunk = kitpress::object_file(dir_ / "out" / "store", velmar::object_id_of(big_));
    for (const bool with_cache : {true, false}) {
        SCOPED_TRACE(with_cache ? "with the cache" : "without it");
        // Each pass starts from a whole chunk, with the cache entry, if there is one, already
        // matching it.
        ASSERT_TRUE(pack(files_, with_cache).ok());
        // An empty file and one of 1,100,000 bytes both exist under the right name, so a test for
        // existence alone would accept them. Only the length gives them away.
        for (const std::size_t left : {std::size_t{0}, big_.size() / 2}) {
            fs::resize_file(chunk, left);
            auto r = pack(files_, with_cache);
            ASSERT_TRUE(r.ok()) << r.error().full();
            EXPECT_EQ(r->blobs[0].chunks, std::vector<std::string>{velmar::object_id_of(big_)});
            EXPECT_EQ(read_file(chunk), big_);
        }
    }
}

// The same holds for a chunk cut short in the upstream store (an interrupted mirror): the release would
// name an object no store holds whole, so the file is read again and the chunk lands in the output store.
TEST_F(HashCacheRuns, AChunkCutShortUpstreamIsWrittenToTheOutputStore) {
    const std::string id = velmar::object_id_of(big_);
    for (const bool with_cache : {true, false}) {
        SCOPED_TRACE(with_cache ? "with the cache" : "without it");
        const fs::path upstream = dir_ / "upstream";
        fs::remove_all(upstream);
        // Starting each pass without either store makes the first pack write the chunk anew, so
        // the rename below always has a whole store to move.
        fs::remove_all(dir_ / "out");
        ASSERT_TRUE(pack(files_, with_cache).ok());
        // The finished store becomes the upstream one, which leaves the output folder without
        // objects. In the cached pass the entry still names the chunk, now found only upstream.
        fs::rename(dir_ / "out" / "store", upstream);
        fs::resize_file(kitpress::object_file(upstream, id), 10);
        // With 10 bytes left of 2,200,000, the upstream copy may count neither as an existing
        // object nor as proof of the cache entry.
        auto r = pack(files_, with_cache, upstream);
        ASSERT_TRUE(r.ok()) << r.error().full();
        EXPECT_EQ(r->blobs[0].chunks, std::vector<std::string>{id});
        EXPECT_EQ(velmar::object_id_of(read_file(kitpress::object_file(dir_ / "out" / "store", id))), id);
        EXPECT_EQ(fs::file_size(kitpress::object_file(upstream, id)), 10u);  // only ever read
    }
}

TEST_F(HashCacheRuns, TouchedFileIsReadAgainAndOldEntryStays) {
    ASSERT_TRUE(pack(files_).ok());
    const std::string old_key = key_of(files_[0]);
    const fs::path chunk_file = kitpress::object_file(dir_ / "out" / "store", velmar::object_id_of(big_));
    struct stat before {};
    ::stat(chunk_file.c_str(), &before);
    // Only the time changes, not the contents. The key now ends in 1600000000000, so the lookup
    // misses and the file is hashed again to the same id.
    struct timespec times[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, files_[0].path.c_str(), times, 0), 0);
    ASSERT_TRUE(pack(files_).ok());
    HashCache cache = saved();
    // Saving keeps entries that this run did not use, so the cache grows by one for each new size
    // or time of a file.
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_TRUE(cache.count(old_key));
    EXPECT_EQ(cache.at(key_of(files_[0])).hash, velmar::object_id_of(big_));
    struct stat after {};
    ::stat(chunk_file.c_str(), &after);
    EXPECT_EQ(before.st_ino, after.st_ino);  // found in the store, not written again
}

TEST_F(HashCacheRuns, ArrayEntryIsWrittenBackInObjectForm) {
    // The key belongs to no file of this run, so the entry passes through untouched except for its
    // form.
    const std::string other = "{\"elsewhere|1|1\":[\"" + kId1 + "\",[]]}";
    write_file(cache_path(), other);
    ASSERT_TRUE(pack(files_).ok());
    const std::string text = read_file(cache_path());
    EXPECT_NE(text.find("\"elsewhere|1|1\":{\"hash\":\"" + kId1 + "\",\"chunks\":[]}"), std::string::npos) << text;
}

TEST_F(HashCacheRuns, UnreadableCacheEndsTheRunBeforeAnythingIsWritten) {
    write_file(cache_path(), "{} trailing");
    auto r = pack(files_);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find("trailing characters"), std::string::npos);
    // The cache is parsed before the output folder is even created, so a bad one costs no work and
    // leaves nothing behind.
    EXPECT_FALSE(fs::exists(dir_ / "out"));
    EXPECT_EQ(read_file(cache_path()), "{} trailing");
}

TEST_F(HashCacheRuns, FailedRunLeavesTheCacheFileAsItWas) {
    write_file(cache_path(), "{}");
    auto files = files_;
    // This file was never written, so the run fails on it. The large file ahead of it in the list
    // must not reach the cache either, as only a run that succeeds saves it.
    files.push_back({dir_ / "s" / "vanished.txt", "vanished.txt", SourceTree::Shared});
    ASSERT_FALSE(pack(files).ok());
    EXPECT_EQ(read_file(cache_path()), "{}");
}

TEST_F(HashCacheRuns, PreEpochFileFailsAlsoWithoutACache) {
    struct timespec old[2] = {{-86400, 0}, {-86400, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, files_[0].path.c_str(), old, 0), 0);
    // The time is checked whether or not a cache is in use, with the same message as from
    // cache_key, so leaving out the cache does not make such a file acceptable.
    auto r = pack(files_, /*with_cache=*/false);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "second time provided was later than self");
    EXPECT_FALSE(fs::exists(cache_path()));
}

}  // namespace
