/*
 * Runs reassemble_files, which builds a release's files from content-addressed objects in a local
 * cache, and purge_corrupt_objects against real folders on disk. A test stores objects with
 * put_object or put_bundle, describes the wanted files in a Manifest, runs the reassembly and then
 * checks the error text, the bytes and modes on disk, and what is left in the cache. The
 * Reassembly tests work in a "root" folder inside a temporary directory, so the level above it
 * shows whether anything escaped. Many tests run reassembly again over the same tree, because the
 * state one run leaves is the input of the next. Several expected messages are compared as whole
 * strings, so a change of their wording has to be made here as well.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "launcher/game/assemble.hpp"
#include "launcher/game/paths.hpp"
#include "launcher/logging/log.hpp"
#include "tests/launcher/game/store_fixture.hpp"
#include "tests/support/small_disk.hpp"
#include "tests/support/special_files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velmar;
using namespace velmar::content_test;
using game::object_path;
using game::reassemble_files;

// The leading 0100000 is the regular-file type bit of a POSIX st_mode and the low digits are the
// permissions, so 0100444 carries no write bit for anyone.
constexpr std::uint32_t kRw = 0100644;
constexpr std::uint32_t kReadOnly = 0100444;
constexpr std::size_t kMiB = 1 << 20;

// Hash and size come from the content, while the chunk list is taken as given. A test can
// therefore describe a blob whose chunks are absent, damaged or do not add up to it.
Blob chunked(const std::string& content, const std::vector<std::string>& chunks, std::vector<Destination> dests) {
    return Blob{id_of(content), content.size(), chunks, std::nullopt, std::move(dests)};
}
// The chunk list is left unset, not empty. The two differ: an empty list describes a file of zero
// bytes, while a blob with neither list nor bundle is an error.
Blob bundled(const std::string& content, const std::string& bundle, std::vector<Destination> dests) {
    return Blob{id_of(content), content.size(), std::nullopt, bundle, std::move(dests)};
}
Destination win(std::string path, std::uint32_t mode = kRw) { return {Platform::Windows, std::move(path), mode}; }
// The reassembly runs here are made for Platform::Windows, so a destination built with this must
// be passed over and leave nothing on disk.
Destination mac(std::string path) { return {Platform::Macos, std::move(path), kRw}; }

// A bundle object made of the members' bytes back to back.
Bundle put_bundle(const fs::path& root, const std::vector<std::pair<std::string, std::string>>& members) {
    Bundle b;
    std::string bytes;
    for (const auto& [name, content] : members) {
        // The offset is the length gathered so far, so it has to be taken before the append.
        // Contents of 10, 0 and 5 bytes get the offsets 0, 10 and 10, and the bundle's size
        // becomes 15.
        b.members.push_back({name, content.size(), bytes.size()});
        bytes += content;
    }
    b.size = bytes.size();
    // The bundle is one object named by the hash of its joined bytes. Damage inside one member
    // therefore makes the whole object mismatch, even for a reader of another member.
    b.hash = put_object(root, bytes);
    return b;
}

// A release of one file, app/x.bin, held in the cache as one chunk or in a bundle; `id` names that object.
struct OneObjectRelease {
    Manifest manifest;
    std::string id;
};
// Stores the object intact; callers damage or replace it later at object_path(root, id). With a
// single chunk or a single member the object's bytes are the content itself, so `id` also equals
// the blob's hash in both forms.
OneObjectRelease one_object_release(const fs::path& root, const std::string& content, bool chunk) {
    OneObjectRelease r;
    if (chunk) {
        r.id = put_object(root, content);
        r.manifest.blobs = {chunked(content, {r.id}, {win("app/x.bin")})};
    } else {
        Bundle b = put_bundle(root, {{"x.bin", content}});
        r.id = b.hash;
        r.manifest.blobs = {bundled(content, r.id, {win("app/x.bin")})};
        r.manifest.bundles = {b};
    }
    return r;
}

// Collects temporary files and staging folders by the ending of their names. If `dir` does not
// exist the result is empty, the same as for a folder with nothing left over.
std::vector<fs::path> leftovers(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    // The error_code overloads make an unreadable or vanished entry end the walk instead of
    // throwing, and whatever was found up to then is returned.
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        auto name = it->path().filename().string();
        if (name.ends_with(".velmar-tmp") || name.ends_with(".velmar-untar")) out.push_back(it->path());
    }
    return out;
}

// Tells whether a file was touched. A replacement by rename shows as a new inode and a write in
// place as a new modification time, so both are compared. Permissions are not part of it and need
// their own check.
struct Stamp {
    ino_t inode;
    std::int64_t mtime_ns;
    bool operator==(const Stamp&) const = default;
};
Stamp stamp(const fs::path& p) {
    // Zeroed because the result of stat is not looked at: a path that does not exist gives a stamp
    // of zeros, and two such stamps compare equal.
    struct stat st {};
    ::stat(p.c_str(), &st);
    // Joins seconds and nanoseconds into one number: 2 s and 5 ns give 2000000005. The cast comes
    // before the multiplication so that the product is formed in 64 bits.
    return {st.st_ino, static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// GoogleTest builds a new fixture object for each test, so no state passes from one test to
// another. root() only names a path one level below the temporary directory; it comes into being
// when something is stored or installed there.
class Reassembly : public ::testing::Test {
protected:
    fs::path root() const { return tmp_.path() / "root"; }
    fs::path outside() const { return tmp_.path(); }
    TempDir tmp_;
};

// Four runs over one tree: a first install, a run that must change nothing, a repair of stale
// read-only files, and a run beside a file the manifest does not know.
TEST_F(Reassembly, ChunksBundlesAndModes) {
    const std::string a = pattern(kMiB, 1), b = pattern(kMiB / 2, 2);
    // The blob is 2.5 MiB but its two distinct chunks hold only 1.5 MiB, so it comes out right
    // only if the chunk list is followed in order, repeats included.
    const std::string big = a + b + a;  // a chunk used twice
    const std::string ida = put_object(root(), a), idb = put_object(root(), b);
    // The members are 10, 0 and 5 bytes long, so the size alone singles out the right one for each
    // blob. "empty" and "b.txt" both start at offset 10.
    Bundle bundle = put_bundle(root(), {{"ui/a.txt", "0123456789"}, {"empty", ""}, {"b.txt", "hello"}});

    Manifest m;
    m.blobs = {
        chunked(big, {ida, idb, ida}, {win("app/big.bin"), win("app/copy/big.bin")}),
        bundled("0123456789", bundle.hash, {win("app/ui/a.txt")}),
        bundled("", bundle.hash, {win("app/empty.dat")}),
        bundled("hello", bundle.hash, {win("app/b.txt", kReadOnly), mac("Vavur.app/Contents/Resources/b.txt")}),
    };
    m.bundles = {bundle};

    auto st = reassemble_files(root(), m, Platform::Windows);
    ASSERT_TRUE(st.ok()) << st.error().full();
    EXPECT_EQ(read_file(root() / "app/big.bin"), big);
    EXPECT_EQ(read_file(root() / "app/copy/big.bin"), big);
    EXPECT_EQ(read_file(root() / "app/ui/a.txt"), "0123456789");
    EXPECT_TRUE(fs::is_regular_file(root() / "app/empty.dat"));
    EXPECT_EQ(fs::file_size(root() / "app/empty.dat"), 0u);
    EXPECT_EQ(read_file(root() / "app/b.txt"), "hello");
    EXPECT_FALSE(owner_writable(root() / "app/b.txt"));
    EXPECT_TRUE(owner_writable(root() / "app/big.bin"));
    // The "hello" blob has a Windows and a macOS destination. Only the one for the platform asked
    // for is written, and not even the folder of the other is created.
    EXPECT_FALSE(exists_entry(root() / "Vavur.app"));
    EXPECT_TRUE(leftovers(root()).empty());

    // Files that already hold the right bytes are not written again.
    const fs::path names[] = {"app/big.bin", "app/ui/a.txt", "app/empty.dat", "app/b.txt"};
    // Read-only app/b.txt and zero-length app/empty.dat are among the files compared, so neither a
    // missing write bit nor an empty content may count as a reason to write again.
    std::vector<Stamp> before;
    for (const auto& n : names) before.push_back(stamp(root() / n));
    ASSERT_TRUE(reassemble_files(root(), m, Platform::Windows).ok());
    for (std::size_t i = 0; i < std::size(names); ++i) EXPECT_EQ(stamp(root() / names[i]), before[i]) << names[i];

    // A read-only file with other bytes is replaced all the same; a file whose mode has the write bit
    // gets it back.
    fs::permissions(root() / "app/b.txt", fs::perms::owner_write, fs::perm_options::add);
    // "stale" has the same five bytes of length as "hello", so a comparison of sizes would take
    // this file as right; only its content gives it away. The write bit is lifted just for this
    // write and then removed again.
    write_file(root() / "app/b.txt", "stale");
    fs::permissions(root() / "app/b.txt", fs::perms::owner_write, fs::perm_options::remove);
    // Here the size differs too, 1 byte against 10. The manifest asks for a writable file, so the
    // replacement must take its mode from the destination and not from the read-only file it
    // replaces.
    write_file(root() / "app/ui/a.txt", "x");
    fs::permissions(root() / "app/ui/a.txt", fs::perms::owner_write, fs::perm_options::remove);
    ASSERT_TRUE(reassemble_files(root(), m, Platform::Windows).ok());
    EXPECT_EQ(read_file(root() / "app/b.txt"), "hello");
    EXPECT_FALSE(owner_writable(root() / "app/b.txt"));
    EXPECT_EQ(read_file(root() / "app/ui/a.txt"), "0123456789");
    EXPECT_TRUE(owner_writable(root() / "app/ui/a.txt"));

    // Files no destination names are left alone.
    write_file(root() / "app/user.cfg", "mine");
    ASSERT_TRUE(reassemble_files(root(), m, Platform::Windows).ok());
    EXPECT_EQ(read_file(root() / "app/user.cfg"), "mine");
}

TEST_F(Reassembly, FilesTakeTheirDestinationsPermissionBits) {
    struct Case {
        const char* path;
        std::uint32_t mode;
        mode_t expected;
    };
    // Modes are given as whole st_mode values. 0106755 is the file type 0100000, the set-id bits
    // 04000 and 02000, and the permissions 0755, of which only the last part may reach the disk.
    const Case cases[] = {
        {"app/Vavur.exe", 0100755, 0755},
        {"app/data.bin", 0100644, 0644},
        {"app/locked.txt", 0100444, 0444},
        {"app/setid.exe", 0106755, 0755},  // set-id and sticky bits never come from a manifest
        {"app/private.key", 0100600, 0600},
    };
    Manifest m;
    for (const auto& c : cases) {
        // The path is worked into the content so that the blobs, and the chunks behind them, have
        // different hashes.
        const std::string content = std::string("content of ") + c.path;
        m.blobs.push_back(chunked(content, {put_object(root(), content)}, {win(c.path, c.mode)}));
    }
    auto mode_of = [&](const char* path) {
        struct stat st {};
        ::stat((root() / path).c_str(), &st);
        // The mask drops the file type but keeps the set-id and sticky bits. If those leaked from
        // the manifest, app/setid.exe would read 06755 here and not 0755.
        return st.st_mode & 07777;
    };
    ASSERT_TRUE(reassemble_files(root(), m, Platform::Windows).ok());
    for (const auto& c : cases) EXPECT_EQ(mode_of(c.path), c.expected) << c.path;

    // A file that already holds the right bytes keeps its attributes as they are: a repair changes
    // nothing that was right (the user's read-only file stays read-only, a narrower mode stays).
    ::chmod((root() / "app/Vavur.exe").c_str(), 0700);
    ::chmod((root() / "app/data.bin").c_str(), 0444);
    // Taken after the chmod calls, so that it describes the state the next run meets. An equal
    // stamp afterwards shows that the file was neither rewritten nor replaced; its mode is
    // compared separately.
    const Stamp before = stamp(root() / "app/Vavur.exe");
    ASSERT_TRUE(reassemble_files(root(), m, Platform::Windows).ok());
    EXPECT_EQ(mode_of("app/Vavur.exe"), 0700u);
    EXPECT_EQ(mode_of("app/data.bin"), 0444u);
    EXPECT_EQ(stamp(root() / "app/Vavur.exe"), before);
}

// Nothing outside the root is changed through a link: not a file a destination's link points to, and
// not a folder a link on the way leads to.
TEST_F(Reassembly, LinksNeverCarryAChangeOutsideTheRoot) {
    const std::string content = "the right bytes";
    const fs::path secret = outside() / "secret.txt";
    // The bytes are the ones app/same.txt should have, but the mode set on the next line is 0600
    // while that destination asks for 0644. A permission change made through the link would
    // therefore be visible on this file.
    write_file(secret, content);
    ::chmod(secret.c_str(), 0600);
    const fs::path other = outside() / "other.txt";
    write_file(other, "someone else's");
    fs::create_directories(outside() / "elsewhere");
    fs::create_directories(root() / "app/real");
    // Read through this link, the content is already right, so the run has nothing to write and
    // the link itself is expected to stay.
    fs::create_symlink(secret, root() / "app/same.txt");       // right bytes behind it
    fs::create_symlink(other, root() / "app/differs.txt");     // wrong bytes behind it
    fs::create_symlink(outside() / "elsewhere", root() / "app/out");  // a folder outside
    // A relative link that resolves inside the root may be followed: app/in/y.txt has to land in
    // app/real/y.txt.
    fs::create_symlink("real", root() / "app/in");                    // a folder inside the root

    Manifest m;
    const std::string id = put_object(root(), content);
    // Four destinations share one blob, and only app/out/x.txt may fail. The other three show that
    // refusing one destination does not stop its neighbours.
    m.blobs = {chunked(content, {id}, {win("app/same.txt", 0100644), win("app/differs.txt"), win("app/out/x.txt"),
                                       win("app/in/y.txt")})};
    auto st = reassemble_files(root(), m, Platform::Windows);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(),
              fmt::format("1 file(s) could not be materialized: app/out/x.txt: {} is a link that leads outside the "
                          "install root; nothing is written through it",
                          (root() / "app/out").string()));
    struct stat info {};
    ASSERT_EQ(::stat(secret.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(read_file(secret), content);
    EXPECT_TRUE(fs::is_symlink(root() / "app/same.txt"));
    EXPECT_EQ(read_file(other), "someone else's");
    EXPECT_FALSE(fs::is_symlink(root() / "app/differs.txt"));  // replaced by the file itself
    EXPECT_EQ(read_file(root() / "app/differs.txt"), content);
    // Empty means that not even a temporary file was created behind the link, so the refusal has
    // to come before the first write.
    EXPECT_TRUE(fs::is_empty(outside() / "elsewhere"));
    EXPECT_EQ(read_file(root() / "app/real/y.txt"), content);
}

// Several destinations naming one file (an overlay's copy over the shared one): the last is the one
// written, and a second run finds it right and writes nothing.
TEST_F(Reassembly, LastDestinationOfAFileIsTheOneWritten) {
    // Different texts for the two copies, so the content of the file tells which blob was written
    // last.
    const std::string shared = "shared copy", overlay = "overlay copy";
    Manifest m;
    // "app//./config.xml" and "app/config.xml" are one file under two spellings. Compared as raw
    // strings they would count as two, and both would be written in turn.
    m.blobs = {chunked(shared, {put_object(root(), shared)}, {win("app/config.xml"), mac("Vavur.app/config.xml")}),
               chunked(overlay, {put_object(root(), overlay)}, {win("app//./config.xml")})};
    ASSERT_TRUE(reassemble_files(root(), m, Platform::Windows).ok());
    EXPECT_EQ(read_file(root() / "app/config.xml"), overlay);
    // If both copies were written, the bytes would still end up right after the second run. Only
    // the stamp shows that the first copy was not put down and then replaced again.
    const Stamp before = stamp(root() / "app/config.xml");
    ASSERT_TRUE(reassemble_files(root(), m, Platform::Windows).ok());
    EXPECT_EQ(stamp(root() / "app/config.xml"), before);
}

// Names up to the file system's 255 bytes install: the temporary sibling and the staging folder take a
// shorter form of the name where the usual one would be too long.
TEST_F(Reassembly, LongestFileNamesInstall) {
    Manifest m;
    std::vector<std::string> names;
    // The temporary sibling has a form like ".pack.tar.99.1.velmar-tmp". The leading dot and
    // ".velmar-tmp" add 12 bytes, so a name of 243 bytes reaches 255 before the numbers in the
    // middle are counted. The lengths lie on both sides of that point and go up to the limit
    // itself.
    for (std::size_t len : {229u, 230u, 243u, 254u, 255u}) names.push_back(std::string(len - 4, 'n') + ".bin");
    // 251 letters and ".tar" make 255 bytes. The usual staging name puts a dot in front and
    // ".velmar-untar" behind, 14 bytes more, which would give 269.
    names.push_back(std::string(251, 'a') + ".tar");  // its staging folder needs the short form too
    // 121 single bytes followed by 66 two-byte letters make exactly 253 bytes. The letters start
    // at odd offsets, so shortening the name to an even length above 121 would cut through the
    // middle of one.
    std::string letters(121, 'x');                     // two-byte letters where the cut falls
    while (letters.size() < 253) letters += "\xC3\xA9";
    names.push_back(letters);
    for (std::size_t i = 0; i < names.size(); ++i) {
        // A destination ending in .tar is unpacked after it is written, so it needs the bytes of a
        // real archive. Its member lands beside the archive, as app/long/inside.txt.
        const std::string content = names[i].ends_with(".tar") ? make_tar({{"inside.txt", TarEntry::Kind::File, "in"}})
                                                             : "content " + std::to_string(i);
        m.blobs.push_back(chunked(content, {put_object(root(), content)}, {win("app/long/" + names[i])}));
    }
    auto st = reassemble_files(root(), m, Platform::Windows);
    ASSERT_TRUE(st.ok()) << st.error().full();
    for (std::size_t i = 0; i < names.size(); ++i) EXPECT_TRUE(fs::is_regular_file(root() / "app/long" / names[i])) << names[i].size();
    EXPECT_EQ(read_file(root() / "app/long/inside.txt"), "in");
    EXPECT_TRUE(leftovers(root()).empty());
}

// A replacement made by removing the old file and then writing the new one would leave moments in
// which stat fails. A second thread looks at the path without pause and counts such moments over
// 100 replacements.
TEST_F(Reassembly, ReplacingNeverLeavesTheFileMissing) {
    const std::string content = pattern(64 * 1024, 3);
    Manifest m;
    m.blobs = {chunked(content, {put_object(root(), content)}, {win("app/game.swf")})};
    const fs::path dest = root() / "app/game.swf";
    // The file has to exist before the watcher starts, or its first looks would be counted as
    // missing.
    write_file(dest, "old");

    std::atomic<bool> stop{false};
    std::atomic<int> missing{0};
    std::thread watcher([&] {
        struct stat st {};
        while (!stop.load()) {
            if (::stat(dest.c_str(), &st) != 0) missing.fetch_add(1);
        }
    });
    for (int i = 0; i < 100; ++i) {
        // Put an old file back (itself by rename, so the watcher only sees what reassembly does).
        write_file(root() / "app/old.tmp", "old");
        fs::rename(root() / "app/old.tmp", dest);
        ASSERT_TRUE(reassemble_files(root(), m, Platform::Windows).ok());
    }
    // The counter is read only after the join, when the watcher can no longer add to it.
    stop = true;
    watcher.join();
    EXPECT_EQ(missing.load(), 0);
    EXPECT_EQ(read_file(dest), content);
}

// Follows the repair path for chunks: the joined bytes fail the blob's hash, the chunks are then
// checked one by one against their own ids, and only the one that differs is deleted, so that just
// this one has to be fetched again.
TEST_F(Reassembly, DamagedChunkIsPurged) {
    const std::string a = pattern(kMiB, 4), b = pattern(1000, 5);
    const std::string ida = put_object(root(), a), idb = put_object(root(), b);
    Manifest m;
    m.blobs = {chunked(a + b, {ida, idb}, {win("app/big.bin")})};
    write_file(root() / "app/big.bin", "previous release");
    std::string damaged = b;
    // One flipped bit leaves the length at 1000 bytes, so the damage can be found by hashing but
    // not by comparing sizes.
    damaged[10] ^= 1;
    write_file(object_path(root(), idb), damaged);

    auto st = reassemble_files(root(), m, Platform::Windows);
    ASSERT_FALSE(st.ok());
    // The hash reported as "got" is that of the bytes actually read, the intact first chunk
    // followed by the damaged second one.
    EXPECT_EQ(st.error().full(),
              fmt::format("1 file(s) could not be materialized: app/big.bin: reassembly hash mismatch for blob {}: got {}. "
                          "Purged 1 corrupt chunk(s) from the local cache; they will be re-downloaded",
                          id_of(a + b), id_of(a + damaged)));
    EXPECT_FALSE(exists_entry(object_path(root(), idb)));
    EXPECT_TRUE(exists_entry(object_path(root(), ida)));
    // The new content is checked before it takes the destination's name, so a failed update leaves
    // the file of the previous release in place.
    EXPECT_EQ(read_file(root() / "app/big.bin"), "previous release");
    EXPECT_TRUE(leftovers(root()).empty());
}

// The counterpart of the damaged chunk: the blob's hash fails too, but the chunk matches its own
// id. Deleting it would only bring the same bytes down again, so the cache must be left as it is.
TEST_F(Reassembly, WrongBlobHashLeavesTheCacheAlone) {
    const std::string a = pattern(2000, 6);
    const std::string ida = put_object(root(), a);
    Blob blob = chunked(a, {ida}, {win("app/x.bin")});
    // Only the blob's hash is made wrong; size and chunk list still fit the content. As the single
    // chunk is the whole content, the hash reported as "got" is the chunk's own id.
    blob.hash = id_of("something else");
    Manifest m;
    m.blobs = {blob};
    auto st = reassemble_files(root(), m, Platform::Windows);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().full(),
              fmt::format("1 file(s) could not be materialized: app/x.bin: reassembly hash mismatch for blob {}: got {}. "
                          "Every chunk matches its hash, so the local cache is intact and the manifest is inconsistent",
                          blob.hash, ida));
    EXPECT_EQ(read_file(object_path(root(), ida)), a);
    EXPECT_FALSE(exists_entry(root() / "app/x.bin"));
    EXPECT_TRUE(leftovers(root()).empty());
}

// A bundle member is looked for in two passes: first one named like the destination, then those of
// the blob's size by content. The hash decides in both, so a fitting name with wrong bytes is not
// enough.
TEST_F(Reassembly, BundleMemberSelection) {
    // Two members of the blob's size: the second holds the bytes. A member named like the destination
    // holds wrong bytes: the content pass finds the right one.
    Bundle bundle = put_bundle(root(), {{"app/x.txt", "wrong"}, {"other", "right"}, {"z", "12345"}});
    Manifest m;
    // All three members are 5 bytes long. For app/x.txt the name pass meets "wrong" and the
    // content pass goes on to "other". For app/z.txt no member has that name, so the content pass
    // has to find it.
    m.blobs = {bundled("right", bundle.hash, {win("app/x.txt")}), bundled("12345", bundle.hash, {win("app/z.txt")})};
    m.bundles = {bundle};
    auto st = reassemble_files(root(), m, Platform::Windows);
    ASSERT_TRUE(st.ok()) << st.error().full();
    EXPECT_EQ(read_file(root() / "app/x.txt"), "right");
    EXPECT_EQ(read_file(root() / "app/z.txt"), "12345");
    // Candidates that do not match are no sign of damage as long as one of them does, so the
    // bundle has to stay in the cache.
    EXPECT_TRUE(exists_entry(object_path(root(), bundle.hash)));

    // Many members of one size, the right one last but one, and one after it that reaches past the end
    // of the bundle: candidates are taken in member order, so the one past the end is never reached.
    std::vector<std::pair<std::string, std::string>> same;
    // Each text is six digits, so all 300 members have the same size and differ only in content.
    for (int i = 0; i < 300; ++i) same.emplace_back(fmt::format("m{}", i), fmt::format("{:06}", i));
    Bundle many = put_bundle(root(), same);
    // The bundle is 300 times 6, so 1800 bytes, and this member claims 6 bytes from offset 1800
    // on. It is added after the object was stored, so the bundle's hash stays valid.
    many.members.push_back({"beyond", 6, many.size});
    Manifest m2;
    // "000298" is the 299th of 300 members and is found only after 298 others were read and
    // rejected; "000000" is the very first candidate.
    m2.blobs = {bundled("000298", many.hash, {win("app/late.txt")}), bundled("000000", many.hash, {win("app/first.txt")})};
    m2.bundles = {many};
    auto st2 = reassemble_files(root(), m2, Platform::Windows);
    ASSERT_TRUE(st2.ok()) << st2.error().full();
    EXPECT_EQ(read_file(root() / "app/late.txt"), "000298");
    EXPECT_EQ(read_file(root() / "app/first.txt"), "000000");
}

// The names in a folder, in byte order.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    // directory_iterator promises no order, so the names are sorted to make them comparable with a
    // literal list.
    std::sort(out.begin(), out.end());
    return out;
}

// A table of stores and manifests with exactly one failing destination each. It must be the first
// destination of the first blob, because the loop at the end takes the path for the expected
// message from there.
TEST_F(Reassembly, DestinationFailures) {
    struct Case {
        const char* name;
        // Prepares the store and returns the manifest and the expected text of the one failure.
        std::function<std::pair<Manifest, std::string>(const fs::path&)> setup;
        // Does nothing by default, so a row needs a third entry only when there is more to check
        // than the message and the absence of app/x.
        std::function<void(const fs::path&)> after = [](const fs::path&) {};
    };
    const std::vector<Case> cases = {
        {"bundle object missing",
         [](const fs::path& r) {
             // The bundle is only described in the manifest and never stored, so looking it up
             // succeeds and opening its object is what fails.
             Bundle b{id_of("hello"), 5, {{"h", 5, 0}}};
             Manifest m;
             m.blobs = {bundled("hello", b.hash, {win("app/x")})};
             m.bundles = {b};
             return std::pair{m, fmt::format("open bundle {}: No such file or directory", object_path(r, b.hash).string())};
         }},
        {"bundle not in the manifest",
         [](const fs::path&) {
             Manifest m;
             m.blobs = {bundled("hello", id_of("nowhere"), {win("app/x")})};
             return std::pair{m, fmt::format("blob references missing bundle {}", id_of("nowhere"))};
         }},
        {"no member of the size",
         [](const fs::path& r) {
             Bundle b = put_bundle(r, {{"h", "hello"}});
             Manifest m;
             // The blob is 7 bytes long and the only member 5, so there is no candidate to hash
             // and nothing that speaks against the bundle. The check afterwards makes sure that
             // its object was kept.
             m.blobs = {bundled("seven!!", b.hash, {win("app/x")})};
             m.bundles = {b};
             return std::pair{m, fmt::format("bundle {} has no member of size 7 for destination app/x", b.hash)};
         },
         [](const fs::path& r) { EXPECT_FALSE(fs::is_empty(fs::directory_iterator(r / "_cas")->path())); }},
        {"damaged bundle is purged",
         [](const fs::path& r) {
             Bundle b = put_bundle(r, {{"h", "hello"}});
             // Five bytes in place of five: the member is still a candidate by size, and its hash
             // then fails. The bundle as a whole no longer matches its id either, which is what
             // makes it a damaged object to delete.
             write_file(object_path(r, b.hash), "jello");
             Manifest m;
             m.blobs = {bundled("hello", b.hash, {win("app/x")})};
             m.bundles = {b};
             return std::pair{m, fmt::format("purged corrupt bundle {0} from the local cache; it will be re-downloaded: "
                                             "bundle {0} has 1 candidate(s) of size 5 but none hash to {1} (destination app/x)",
                                             b.hash, id_of("hello"))};
         },
         [](const fs::path& r) { EXPECT_TRUE(fs::is_empty(fs::directory_iterator(r / "_cas")->path())); }},
        {"bundle shorter than its members",
         [](const fs::path& r) {
             Bundle b = put_bundle(r, {{"h", "hello"}});
             // The object holds 5 bytes, and this member claims 5 from offset 3, so up to 8. The
             // stored bytes still match the bundle's id, so the failure is reported without a
             // purge.
             b.members = {{"h", 5, 3}};
             Manifest m;
             m.blobs = {bundled("hello", b.hash, {win("app/x")})};
             m.bundles = {b};
             return std::pair{m, fmt::format("read 5 bytes at offset 3 from bundle {}: failed to fill whole buffer", b.hash)};
         }},
        {"member named like the destination reaches past the bundle",
         [](const fs::path& r) {
             Bundle b = put_bundle(r, {{"h", "hello"}});
             b.members = {{"h", 5, 0}, {"app/x", 5, 3}};
             Manifest m;
             m.blobs = {bundled("hello", b.hash, {win("app/x")})};
             m.bundles = {b};
             // The name pass fails bare: the content pass, which would find "h", is never reached.
             return std::pair{m, std::string("failed to fill whole buffer")};
         }},
        {"size beyond the bundle",
         [](const fs::path& r) {
             Bundle b = put_bundle(r, {{"h", "hello"}});
             // A buffer set aside for the claimed size would be 4 EiB. The case has to end in an
             // ordinary read error instead, and not in a failed allocation.
             b.members = {{"h", 1ull << 62, 0}};
             Manifest m;
             // Built by hand because chunked and bundled take the size from real content, which
             // cannot exist for this one.
             m.blobs = {Blob{id_of("huge"), 1ull << 62, std::nullopt, b.hash, {win("app/x")}}};
             m.bundles = {b};
             return std::pair{m, fmt::format("read {} bytes at offset 0 from bundle {}: failed to fill whole buffer",
                                             1ull << 62, b.hash)};
         }},
        {"chunk missing",
         [](const fs::path& r) {
             Manifest m;
             m.blobs = {chunked("abc", {id_of("abc")}, {win("app/x")})};
             return std::pair{m, fmt::format("open chunk {}: No such file or directory", object_path(r, id_of("abc")).string())};
         }},
        {"neither chunks nor bundle",
         [](const fs::path&) {
             Manifest m;
             m.blobs = {Blob{id_of("abc"), 3, std::nullopt, std::nullopt, {win("app/x")}}};
             return std::pair{m, fmt::format("blob {} has neither chunks nor bundle", id_of("abc"))};
         }},
        {"empty chunk list, content not empty",
         [](const fs::path&) {
             Manifest m;
             // An empty list joins to zero bytes, which do not have the blob's hash. With no chunk
             // to blame, the manifest is what gets reported.
             m.blobs = {chunked("abc", {}, {win("app/x")})};
             return std::pair{m, fmt::format("reassembly hash mismatch for blob {}: got {}. Every chunk matches its hash, so the "
                                             "local cache is intact and the manifest is inconsistent",
                                             id_of("abc"), id_of(""))};
         }},
        {"path leaving the root",
         [](const fs::path& r) {
             const std::string c = "evil";
             Manifest m;
             // "app/.." is the root itself and the second ".." the level above it. The object is
             // present in the cache, so only the check of the path keeps the file from being
             // written. Afterwards both levels are looked at, as a path cut back to the root would
             // land there.
             m.blobs = {chunked(c, {put_object(r, c)}, {win("app/../../evil.txt")})};
             return std::pair{m, std::string("invalid destination path app/../../evil.txt: it would leave the install root")};
         },
         [](const fs::path& r) {
             EXPECT_FALSE(exists_entry(r.parent_path() / "evil.txt"));
             EXPECT_FALSE(exists_entry(r / "evil.txt"));
         }},
        // A NUL would end the name early: the second content would land under the first one's name.
        {"a NUL in a file name",
         [](const fs::path& r) {
             using namespace std::string_literals;
             Manifest m;
             m.blobs = {chunked("second", {put_object(r, "second")}, {win("app/data.txt\0x"s)}),
                        chunked("first", {put_object(r, "first")}, {win("app/data.txt")})};
             return std::pair{m, std::string("invalid destination path app/data.txt\\u0000x: a name in it holds a "
                                             "control character")};
         },
         [](const fs::path& r) {
             EXPECT_EQ(read_file(r / "app/data.txt"), "first");
             // Exactly one entry: the valid file is installed, and neither the refused destination
             // nor a temporary file lies beside it.
             EXPECT_EQ(std::distance(fs::directory_iterator(r / "app"), fs::directory_iterator()), 1);
         }},
        {"a control character in a folder name",
         [](const fs::path& r) {
             Manifest m;
             m.blobs = {chunked("a", {put_object(r, "a")}, {win("app/ui\x01/a.txt")}),
                        chunked("b", {put_object(r, "b")}, {win("app/ui/b.txt")})};
             return std::pair{m, std::string("invalid destination path app/ui\\u0001/a.txt: a name in it holds a "
                                             "control character")};
         },
         [](const fs::path& r) {
             std::vector<std::string> names;
             for (const auto& e : fs::recursive_directory_iterator(r / "app")) names.push_back(fs::relative(e.path(), r).string());
             // The two entries are the folder app/ui and the file in it. A folder created for the
             // refused path would be a third.
             EXPECT_EQ(names.size(), 2u);
             EXPECT_EQ(read_file(r / "app/ui/b.txt"), "b");
         }},
        // A path that names the root (or a folder) would put its temporary file in the folder above:
        // refused before anything is written, and nothing lands outside the root.
        {"an empty path",
         [](const fs::path& r) {
             Manifest m;
             m.blobs = {chunked("loose", {put_object(r, "loose")}, {win("")})};
             return std::pair{m, std::string("invalid destination path \"\": it names no file")};
         },
         [](const fs::path& r) { EXPECT_EQ(names_in(r.parent_path()), std::vector<std::string>{"root"}); }},
        {"a path of slashes",
         [](const fs::path& r) {
             Manifest m;
             m.blobs = {chunked("loose", {put_object(r, "loose")}, {win("//")})};
             return std::pair{m, std::string("invalid destination path //: it names no file")};
         },
         [](const fs::path& r) { EXPECT_EQ(names_in(r.parent_path()), std::vector<std::string>{"root"}); }},
        {"a path ending in a dot",
         [](const fs::path& r) {
             Manifest m;
             // "app/." names the folder app and not a file in it. The path must be refused before
             // parent folders are made, so not even app may exist afterwards.
             m.blobs = {chunked("loose", {put_object(r, "loose")}, {win("app/.")})};
             return std::pair{m, std::string("invalid destination path app/.: it names no file")};
         },
         [](const fs::path& r) { EXPECT_FALSE(exists_entry(r / "app")); }},
        // A name no file system takes fails before any byte is written: no temporary file of its size
        // is left (each run used to leave one more).
        {"a file name longer than 255 bytes",
         [](const fs::path& r) {
             // 256 is one byte more than a single name may have. The content is stored and intact,
             // so the path is the only reason to fail.
             const std::string c = pattern(300'000, 4), path = "app/" + std::string(256, 'n');
             Manifest m;
             m.blobs = {chunked(c, {put_object(r, c)}, {win(path)})};
             return std::pair{m, "invalid destination path " + path + ": a name in it is longer than 255 bytes"};
         },
         [](const fs::path& r) { EXPECT_FALSE(exists_entry(r / "app")); }},
        {"a folder name longer than 255 bytes",
         [](const fs::path& r) {
             // The same limit for a folder on the way; the file name "x" itself is short, so a
             // check of the last name alone would miss it.
             const std::string c = pattern(300'000, 5), path = "app/" + std::string(256, 'd') + "/x";
             Manifest m;
             m.blobs = {chunked(c, {put_object(r, c)}, {win(path)})};
             return std::pair{m, "invalid destination path " + path + ": a name in it is longer than 255 bytes"};
         },
         [](const fs::path& r) { EXPECT_FALSE(exists_entry(r / "app")); }},
    };
    for (const auto& c : cases) {
        TempDir dir;
        fs::path r = dir.path() / "root";
        // Created here because some rows store nothing, while the checks of the level above expect
        // to find "root" there.
        fs::create_directories(r);
        auto [m, expected] = c.setup(r);
        auto st = reassemble_files(r, m, Platform::Windows);
        ASSERT_FALSE(st.ok()) << c.name;
        const std::string head = velmar::shown_destination(m.blobs[0].destinations[0].path) + ": ";
        EXPECT_EQ(st.error().full(), "1 file(s) could not be materialized: " + head + expected) << c.name;
        // app/x is the destination in many of the rows; rows with another path check their own
        // places in `after`.
        EXPECT_FALSE(exists_entry(r / "app/x")) << c.name;
        c.after(r);
    }
}

// Everything below a folder: each entry's path, kind, permission bits and bytes.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        struct stat st {};
        ::lstat(it->path().c_str(), &st);
        // The octal text holds the file type as well as the permissions, so a regular file with
        // mode 0644 starts with 100644. As lstat is used, a link is recorded as a link and not as
        // what it points to.
        std::string value = fmt::format("{:o}", st.st_mode);
        if (S_ISREG(st.st_mode)) value += " " + read_file(it->path());
        // Keys are relative to `dir` and sorted by the map, so the order in which the walk meets
        // the entries does not show in the result.
        out[fs::relative(it->path(), dir).string()] = value;
    }
    return out;
}

// A release whose outcome depends on the order of its destinations: a damaged chunk shared by two files,
// a bundle damaged only in a member that comes first while a later file reads an intact member of it,
// one path written twice, an archive unpacked over a later destination, a path leaving the root, files
// already in place (one with the wrong bits), a stale read-only file, and enough files to fill batches.
Manifest order_sensitive_release(const fs::path& r) {
    const std::string c1 = pattern(kMiB, 11), c2 = pattern(300'000, 12), c3 = pattern(200'000, 13);
    const std::string id1 = put_object(r, c1), id2 = put_object(r, c2), id3 = put_object(r, c3);
    // Two blobs read this chunk, app/x.bin first and app/y.bin second. In a run that takes one
    // destination at a time, the first finds the damage and deletes the object, and the second
    // then finds it gone.
    std::string damaged = c2;
    damaged[5] ^= 1;
    write_file(object_path(r, id2), damaged);

    // q fills the bytes 0 to 7 and p the bytes 8 to 15. Both are 8 bytes long, so both are
    // candidates by size for either blob, and the flip at byte 2 leaves p readable.
    Bundle broken = put_bundle(r, {{"q", "member q"}, {"p", "member p"}});
    std::string broken_bytes = read_file(object_path(r, broken.hash));
    broken_bytes[2] ^= 1;  // inside q only
    write_file(object_path(r, broken.hash), broken_bytes);

    std::vector<std::pair<std::string, std::string>> members;
    // The sizes go up by 37 from 100 to 5613, so no two members share one and the size finds a
    // single candidate for each file.
    for (int i = 0; i < 150; ++i) members.emplace_back(fmt::format("ui/f{}.txt", i), pattern(100 + i * 37, 20 + i));
    Bundle ui = put_bundle(r, members);
    const std::string tar = make_tar({{"over.txt", TarEntry::Kind::File, "from the archive"}});
    const std::string tar_id = put_object(r, tar);

    Manifest m;
    m.blobs = {
        chunked(c1 + c2, {id1, id2}, {win("app/x.bin")}),
        chunked(c2 + c3, {id2, id3}, {win("app/y.bin")}),
        bundled("member q", broken.hash, {win("app/q.txt")}),
        bundled("member p", broken.hash, {win("app/p.txt")}),
        chunked(c1, {id1}, {win("app/dup.bin"), win("app/../../evil.bin")}),
    };
    // These files exercise several starting states at once: a third are already in place with the
    // right bytes, and a tenth ask for a read-only mode.
    for (int i = 0; i < 150; ++i) {
        const auto& [name, bytes] = members[static_cast<std::size_t>(i)];
        m.blobs.push_back(bundled(bytes, ui.hash, {win("app/" + name, i % 10 == 0 ? kReadOnly : kRw)}));
        if (i % 3 == 0) write_file(r / "app" / name, bytes);  // already in place
    }
    // The archive unpacks its own over.txt into app, and the blob after it names app/over.txt as a
    // destination. The later one has to win, however the work is shared out.
    m.blobs.push_back(chunked(tar, {tar_id}, {win("app/pack.tar")}));
    // app/dup.bin was already named for c1 further up, so c3, as the last to name it, is the
    // content expected on disk.
    m.blobs.push_back(chunked(c3, {id3}, {win("app/over.txt"), win("app/dup.bin"), mac("Vavur.app/c3")}));
    ::chmod((r / "app/ui/f0.txt").c_str(), 0644);
    m.bundles = {broken, ui};
    // This destination fails because of the damaged chunk, so these bytes must still be there
    // after the run.
    write_file(r / "app/y.bin", "the previous release");
    // f1 is not among the files put in place by the loop, as 1 is no multiple of 3, so this is its
    // first content; it is made read-only next.
    write_file(r / "app/ui/f1.txt", "stale");
    ::chmod((r / "app/ui/f1.txt").c_str(), 0444);
    return m;
}

// Returns the purge entries of a log without the start of the line, cut from "chunk" on, so that
// two runs can be compared. The order within a log file is kept, because the order of the purges
// is part of the outcome.
std::vector<std::string> purge_lines(const fs::path& log_dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(log_dir)) {
        std::istringstream lines(read_file(e.path()));
        for (std::string line; std::getline(lines, line);)
            if (line.find("purged for re-download") != std::string::npos) out.push_back(line.substr(line.find("\"chunk\"")));
    }
    return out;
}

// A run with one worker gives the reference, and runs with 2, 8 and 16 must match it in error
// text, file tree and logged purges. Failures are therefore expected in the manifest's order and
// not in the order in which workers happen to meet them.
TEST_F(Reassembly, ParallelRunGivesTheOneAtATimeOutcome) {
    struct Outcome {
        std::string error;
        std::map<std::string, std::string> tree;
        std::vector<std::string> purges;
    };
    auto run = [&](std::size_t workers) {
        TempDir logs;
        Outcome o;
        {
            log::LogOptions opts;
            opts.dir = logs.path();
            // Purge messages have to pass this filter; otherwise the list of purges would stay
            // empty.
            opts.filter = log::parse_filter("warn").value();
            opts.stdout_copy = false;
            auto guard = log::init_logging(std::move(opts));
            EXPECT_TRUE(guard.active());
            // A run deletes damaged objects and replaces files, so the whole tree, cache included,
            // is built anew to give each number of workers the same start.
            fs::remove_all(root());
            Manifest m = order_sensitive_release(root());
            auto st = game::reassemble_files(root(), m, Platform::Windows, workers);
            EXPECT_FALSE(st.ok());
            if (!st.ok()) o.error = st.error().full();
            // Flushed inside the block, whose end also destroys the guard, so that the log is on
            // disk before purge_lines reads it further down.
            guard.flush();
        }
        for (const auto& p : leftovers(root())) fs::remove_all(p);  // temporary names differ from run to run
        o.tree = snapshot(root());
        o.purges = purge_lines(logs.path());
        return o;
    };
    const Outcome one = run(1);
    const std::string id2 = id_of(pattern(300'000, 12));
    // Rebuilt with the same pattern and the same flipped bit as in order_sensitive_release; the
    // two have to be changed together, or the hashes in the expected text no longer fit.
    std::string damaged = pattern(300'000, 12);
    damaged[5] ^= 1;
    const std::string broken_id = id_of("member qmember p");
    // Later destinations see what earlier ones purged: the second reader of the damaged chunk, and the
    // reader of the intact member of the damaged bundle, find their object gone.
    const std::string expected_head = fmt::format(
        "5 file(s) could not be materialized: "
        "app/x.bin: reassembly hash mismatch for blob {}: got {}. Purged 1 corrupt chunk(s) from the local cache; "
        "they will be re-downloaded; "
        "app/y.bin: open chunk {}: No such file or directory; "
        "app/q.txt: purged corrupt bundle {} from the local cache; it will be re-downloaded: bundle {} has 2 "
        "candidate(s) of size 8 but none hash to {} (destination app/q.txt); "
        "app/p.txt: open bundle {}: No such file or directory; "
        "app/../../evil.bin: invalid destination path app/../../evil.bin: it would leave the install root",
        id_of(pattern(kMiB, 11) + pattern(300'000, 12)), id_of(pattern(kMiB, 11) + damaged),
        object_path(root(), id2).string(), broken_id, broken_id, id_of("member q"), object_path(root(), broken_id).string());
    EXPECT_EQ(one.error, expected_head);
    // Four destinations read from the two damaged objects, yet only two purges are logged: the
    // later reader of each finds the object gone and reports that it cannot be opened.
    ASSERT_EQ(one.purges.size(), 2u);
    EXPECT_NE(one.purges[0].find(id2), std::string::npos);
    EXPECT_NE(one.purges[1].find(broken_id), std::string::npos);
    // A snapshot value is the mode, a space and then the bytes. Cutting after the first space
    // leaves the content whole even if it holds spaces itself.
    EXPECT_EQ(one.tree.at("app/over.txt").substr(one.tree.at("app/over.txt").find(' ') + 1), pattern(200'000, 13));
    EXPECT_EQ(one.tree.at("app/dup.bin").substr(one.tree.at("app/dup.bin").find(' ') + 1), pattern(200'000, 13));
    EXPECT_EQ(one.tree.at("app/y.bin"), "100644 the previous release");

    for (std::size_t workers : {2, 8, 16}) {
        const Outcome many = run(workers);
        EXPECT_EQ(many.error, one.error) << workers;
        EXPECT_EQ(many.purges, one.purges) << workers;
        // Compared inside EXPECT_TRUE, so a difference prints the number of workers and not the
        // whole trees with their file contents.
        EXPECT_TRUE(many.tree == one.tree) << workers;
    }
}

// A list that is present but empty is a valid way to describe a file of size 0, and the file has
// to be created although there is nothing to read.
TEST_F(Reassembly, EmptyChunkListMakesAnEmptyFile) {
    Manifest m;
    m.blobs = {chunked("", {}, {win("app/empty")})};
    ASSERT_TRUE(reassemble_files(root(), m, Platform::Windows).ok());
    EXPECT_EQ(fs::file_size(root() / "app/empty"), 0u);
}

// The message counts all failures but spells out only the first twenty. 20 is the last count
// without a remainder; with 25 the files f0 to f19 are named and the text ends in "and 5 more".
TEST_F(Reassembly, FailureListStopsAtTwenty) {
    for (int count : {20, 25}) {
        Manifest m;
        Blob blob{id_of("abc"), 3, std::nullopt, std::nullopt, {}};
        for (int i = 0; i < count; ++i) blob.destinations.push_back(win(fmt::format("app/f{}", i)));
        m.blobs = {blob};
        auto st = reassemble_files(root(), m, Platform::Windows);
        ASSERT_FALSE(st.ok());
        const std::string& text = st.error().full();
        // rfind with position 0 can match only at the very start, so a result of 0 means that the
        // text begins with this prefix.
        EXPECT_EQ(text.rfind(fmt::format("{} file(s) could not be materialized: app/f0: blob ", count), 0), 0u) << text;
        EXPECT_NE(text.find("app/f19: "), std::string::npos);
        EXPECT_EQ(text.find("app/f20: "), std::string::npos);
        if (count == 25) EXPECT_TRUE(text.ends_with("has neither chunks nor bundle; and 5 more")) << text;
        else EXPECT_TRUE(text.ends_with("has neither chunks nor bundle")) << text;
    }
}

// The failing blob comes first, so the good file is installed only if the run carries on after an
// error.
TEST_F(Reassembly, OneFailureDoesNotStopTheOthers) {
    Manifest m;
    m.blobs = {Blob{id_of("abc"), 3, std::nullopt, std::nullopt, {win("app/bad")}},
               chunked("good", {put_object(root(), "good")}, {win("app/good")})};
    auto st = reassemble_files(root(), m, Platform::Windows);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().full().rfind("1 file(s) could not be materialized: app/bad: ", 0), 0u);
    EXPECT_EQ(read_file(root() / "app/good"), "good");
}

// Entries whose names climb with ".." are left out without failing the run, a leading slash is
// dropped, so /rooted.txt lands in app, and links that stay inside the unpacked tree work.
TEST_F(Reassembly, TarDestinationIsUnpackedSafely) {
    const std::string tar = make_tar({
        {"data/", TarEntry::Kind::Dir},
        {"data/good.txt", TarEntry::Kind::File, "good"},
        {"../escape.txt", TarEntry::Kind::File, "bad"},
        {"data/../../escape2.txt", TarEntry::Kind::File, "bad"},
        {"/rooted.txt", TarEntry::Kind::File, "rooted"},
        {"data/same.txt", TarEntry::Kind::Hardlink, "", "data/good.txt"},
        {"data/near", TarEntry::Kind::Symlink, "", "good.txt"},
    });
    Manifest m;
    m.blobs = {chunked(tar, {put_object(root(), tar)}, {win("app/pack.tar")})};
    auto st = reassemble_files(root(), m, Platform::Windows);
    ASSERT_TRUE(st.ok()) << st.error().full();
    EXPECT_EQ(read_file(root() / "app/data/good.txt"), "good");
    EXPECT_EQ(read_file(root() / "app/data/same.txt"), "good");
    EXPECT_EQ(read_file(root() / "app/data/near"), "good");
    EXPECT_EQ(read_file(root() / "app/rooted.txt"), "rooted");
    EXPECT_EQ(read_file(root() / "app/pack.tar"), tar);  // the archive stays
    // "../escape.txt" leads to a different place depending on whether it is taken from app, which
    // gives the root, or from the staging folder inside app, which gives app itself. Both are
    // checked, and the level above the root too.
    for (const auto& p : {root() / "escape.txt", outside() / "escape.txt", root() / "app/escape.txt",
                          root() / "escape2.txt", outside() / "escape2.txt"})
        EXPECT_FALSE(exists_entry(p)) << p;
    EXPECT_TRUE(leftovers(root()).empty());

    // Already correct: unpacked again only when the unpacked name ("pack") is missing.
    fs::remove(root() / "app/data/good.txt");
    // An empty file named "pack" is enough to count as unpacked, since the test is for the name
    // and not for the content. The deleted good.txt is therefore not brought back by the next run.
    write_file(root() / "app/pack", "");
    ASSERT_TRUE(reassemble_files(root(), m, Platform::Windows).ok());
    EXPECT_FALSE(exists_entry(root() / "app/data/good.txt"));
    // With the name gone, the archive is unpacked again although its own bytes never changed.
    fs::remove(root() / "app/pack");
    ASSERT_TRUE(reassemble_files(root(), m, Platform::Windows).ok());
    EXPECT_EQ(read_file(root() / "app/data/good.txt"), "good");
}

// A link whose target lies outside fails the destination as a whole, unlike an entry with ".." in
// its name, which is merely left out.
TEST_F(Reassembly, TarLinksThatLeaveAreRefused) {
    // Taken from app, "../.." is the level above the root. The first two archives plant a file
    // through a symbolic link, one relative and one absolute; the last two hold only a link to an
    // outside target, one symbolic and one hard, which must be refused by itself.
    const std::vector<std::vector<TarEntry>> archives = {
        {{"out", TarEntry::Kind::Symlink, "", "../.."}, {"out/planted.txt", TarEntry::Kind::File, "bad"}},
        {{"abs", TarEntry::Kind::Symlink, "", outside().string()}, {"abs/planted.txt", TarEntry::Kind::File, "bad"}},
        {{"d/", TarEntry::Kind::Dir}, {"d/up", TarEntry::Kind::Symlink, "", "../../../planted.txt"}},
        {{"hard", TarEntry::Kind::Hardlink, "", "../../planted.txt"}},
    };
    for (std::size_t i = 0; i < archives.size(); ++i) {
        const std::string tar = make_tar(archives[i]);
        const std::string path = fmt::format("app/t{}.tar", i);
        Manifest m;
        m.blobs = {chunked(tar, {put_object(root(), tar)}, {win(path)})};
        auto st = reassemble_files(root(), m, Platform::Windows);
        ASSERT_FALSE(st.ok()) << i;
        EXPECT_EQ(st.error().full().rfind(fmt::format("1 file(s) could not be materialized: {}: unpack {}: ", path,
                                                      (root() / path).string()),
                                          0),
                  0u)
            << st.error().full();
        // A relative target leads to another level when it is followed from the staging folder and
        // not from app, so the planted file is looked for at all three levels.
        EXPECT_FALSE(exists_entry(outside() / "planted.txt")) << i;
        EXPECT_FALSE(exists_entry(root() / "planted.txt")) << i;
        EXPECT_FALSE(exists_entry(root() / "app/planted.txt")) << i;
        // The archive takes its name only once its content is published: the next run tries again.
        EXPECT_FALSE(exists_entry(root() / path)) << i;
    }
}

// Whatever moment an update of an archive was cut at, the next run leaves the unpacked folder equal to
// the archive's content. Each case is the disk as a kill at one moment leaves it.
TEST_F(Reassembly, ArchiveUpdateCutShortIsFinishedByTheNextRun) {
    // Going from v1 to v2 changes a.txt and top.txt, adds new.txt and drops old.txt. An unpack
    // that merged into the existing folder would leave old.txt behind, which the checks in the
    // loop would notice.
    const std::string v1 = make_tar({{"pack/", TarEntry::Kind::Dir}, {"pack/a.txt", TarEntry::Kind::File, "a1"},
                                     {"pack/old.txt", TarEntry::Kind::File, "old"}, {"top.txt", TarEntry::Kind::File, "t1"}});
    const std::string v2 = make_tar({{"pack/", TarEntry::Kind::Dir}, {"pack/a.txt", TarEntry::Kind::File, "a2"},
                                     {"pack/new.txt", TarEntry::Kind::File, "new"}, {"top.txt", TarEntry::Kind::File, "t2"}});
    const fs::path app = root() / "app";
    // `leave` runs on a tree where v1 is fully installed and changes it into the state found after
    // the cut; the run with v2 comes next.
    struct Case {
        const char* moment;
        std::function<void()> leave;
    } cases[] = {
        {"while the new archive was written", [&] { write_file(app / ".pack.tar.99.1.velmar-tmp", v2.substr(0, 100)); }},
        {"while it was unpacked", [&] { write_file(app / ".pack.tar.velmar-untar/pack/a.txt", "a2"); }},
        {"between the publish of two entries",
         [&] {
             // The folder pack is already the new one, while top.txt still waits in the staging
             // folder and pack.tar still holds v1.
             fs::remove_all(app / "pack");
             write_file(app / "pack/a.txt", "a2");
             write_file(app / "pack/new.txt", "new");
             write_file(app / ".pack.tar.velmar-untar/top.txt", "t2");
         }},
        {"after the publish, before the archive took its name",
         [&] {
             // The unpacked files are all new here, but pack.tar still has the bytes of v1. That
             // difference is what makes the next run do the work again instead of taking it as
             // finished.
             fs::remove_all(app / "pack");
             write_file(app / "pack/a.txt", "a2");
             write_file(app / "pack/new.txt", "new");
             write_file(app / "top.txt", "t2");
         }},
        {"an unpack in place of the right archive cut short",
         [&] {
             // The archive is already v2 and the folder pack exists, but with the content of v1.
             // Neither of these would lead to a new unpack, so the staging folder left behind is
             // the one sign that the last unpack did not finish.
             write_file(app / "pack.tar", v2);
             write_file(app / ".pack.tar.velmar-untar/top.txt", "t2");
         }},
    };
    for (const auto& c : cases) {
        // Also clears the cache, so both archives are stored afresh below before the first run.
        fs::remove_all(root());
        Manifest m1, m2;
        m1.blobs = {chunked(v1, {put_object(root(), v1)}, {win("app/pack.tar")})};
        m2.blobs = {chunked(v2, {put_object(root(), v2)}, {win("app/pack.tar")})};
        ASSERT_TRUE(reassemble_files(root(), m1, Platform::Windows).ok()) << c.moment;
        c.leave();
        auto st = reassemble_files(root(), m2, Platform::Windows);
        ASSERT_TRUE(st.ok()) << c.moment << ": " << st.error().full();
        EXPECT_EQ(read_file(app / "pack.tar"), v2) << c.moment;
        EXPECT_EQ(read_file(app / "pack/a.txt"), "a2") << c.moment;
        EXPECT_EQ(read_file(app / "pack/new.txt"), "new") << c.moment;
        EXPECT_FALSE(exists_entry(app / "pack/old.txt")) << c.moment;
        EXPECT_EQ(read_file(app / "top.txt"), "t2") << c.moment;
        EXPECT_FALSE(exists_entry(app / ".pack.tar.velmar-untar")) << c.moment;
    }
}

// The game's files below the root with their bytes, without the scratch entries (their names start with
// a dot) and the object cache.
std::map<std::string, std::string> game_files(const fs::path& root) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with('.') || name == "_cas") {
            // Without this the walk would go on into the folder and list its files, since their
            // own names need not start with a dot.
            if (it->is_directory()) it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file()) out[fs::relative(it->path(), root).string()] = read_file(it->path());
    }
    return out;
}

// The disk fills at one moment or another of an archive's update (while the new archive is written, or
// at several points of its unpack): the run fails, the unpacked folder keeps the previous release's
// content whole (never files of the right size full of zeros), the archive keeps its old bytes so the
// update is not taken as done, and once there is room again the next run unpacks the new one.
TEST(ArchiveUpdate, AFullDiskAtAnyMomentKeepsThePreviousContentUntilTheNextRun) {
    // 24 MiB has to hold several copies of an archive of a little over 2 MiB: both cached objects,
    // the installed archive and its unpacked files, and the temporary copies of the update.
    auto disk = velmar::testing::SmallDisk::mount(24u << 20);
    if (!disk) {
        // Without the right to mount, the test runs itself again in a mount namespace of its own.
        // No value means that this was not possible either and the test is skipped; otherwise the
        // value is the result of that run, and this one has nothing left to do.
        auto rerun = velmar::testing::rerun_test_in_own_mount_namespace();
        if (!rerun) GTEST_SKIP() << "no tmpfs can be mounted here (needs root or user namespaces)";
        EXPECT_TRUE(*rerun) << "the run in a mount namespace of its own failed (its output is above)";
        return;
    }
    std::vector<TarEntry> e1 = {{"pack/", TarEntry::Kind::Dir}}, e2 = e1;
    // File by file both releases have the same names and sizes and differ only in bytes, so a file
    // set aside at its full length but never filled can be recognised by its content alone.
    for (int i = 0; i < 8; ++i) {
        e1.push_back({fmt::format("pack/f{}.bin", i), TarEntry::Kind::File, pattern(256 * 1024, 40 + i)});
        e2.push_back({fmt::format("pack/f{}.bin", i), TarEntry::Kind::File, pattern(256 * 1024, 80 + i)});
    }
    e1.push_back({"top.txt", TarEntry::Kind::File, "one"});
    e2.push_back({"top.txt", TarEntry::Kind::File, "two"});
    const std::string v1 = make_tar(e1), v2 = make_tar(e2);
    // The trees expected on disk, keyed as game_files keys them: entries unpack into app, beside
    // the archive.
    std::map<std::string, std::string> tree1, tree2;
    for (const auto& e : e1) if (e.kind == TarEntry::Kind::File) tree1["app/" + e.name] = e.content;
    for (const auto& e : e2) if (e.kind == TarEntry::Kind::File) tree2["app/" + e.name] = e.content;
    tree1["app/pack.tar"] = v1;
    tree2["app/pack.tar"] = v2;

    // An update needs room for the new archive and then for its unpacked content, close to twice
    // this size. The largest amount tried, 1.9 times the size, is therefore still too little.
    const std::uint64_t size = v2.size();
    // Free bytes left when the update starts: none; half the archive (its temporary file cannot be
    // written); the archive and then a quarter, a half and most of its entries (the unpack fails midway).
    const std::uint64_t moments[] = {0, size / 2, size + size / 4, size + size / 2, size + size * 9 / 10};
    const fs::path root = disk->path() / "root";
    for (const std::uint64_t left : moments) {
        SCOPED_TRACE(fmt::format("{} bytes free", left));
        fs::remove_all(root);
        Manifest m1, m2;
        m1.blobs = {chunked(v1, {put_object(root, v1)}, {win("app/pack.tar")})};
        // v2 is stored while there is still room, so the failure that follows comes from the
        // installation and not from filling the cache.
        m2.blobs = {chunked(v2, {put_object(root, v2)}, {win("app/pack.tar")})};
        ASSERT_TRUE(reassemble_files(root, m1, Platform::Windows).ok());

        disk->fill_leaving(left);
        auto full = reassemble_files(root, m2, Platform::Windows);
        // The space is given back before the checks, because the second run needs it.
        disk->release();
        ASSERT_FALSE(full.ok());
        EXPECT_EQ(full.error().message().rfind("1 file(s) could not be materialized: app/pack.tar: ", 0), 0u)
            << full.error().full();
        // The tree includes pack.tar with the bytes of v1. Scratch entries are not compared at
        // this point, as the next run has to cope with whatever the failed one left.
        EXPECT_TRUE(game_files(root) == tree1) << "the previous release's files, whole";

        auto again = reassemble_files(root, m2, Platform::Windows);
        ASSERT_TRUE(again.ok()) << again.error().full();
        EXPECT_TRUE(game_files(root) == tree2) << "the new archive and its content";
        EXPECT_FALSE(exists_entry(root / "app/.pack.tar.velmar-untar"));
    }
}

TEST_F(Reassembly, StaleStagingIsCleared) {
    const std::string tar = make_tar({{"a.txt", TarEntry::Kind::File, "a"}});
    // If the new content were unpacked into this folder as it stands, junk.txt would be published
    // into app together with a.txt.
    write_file(root() / "app/.pack.tar.velmar-untar/junk.txt", "junk");
    Manifest m;
    m.blobs = {chunked(tar, {put_object(root(), tar)}, {win("app/pack.tar")})};
    ASSERT_TRUE(reassemble_files(root(), m, Platform::Windows).ok());
    EXPECT_EQ(read_file(root() / "app/a.txt"), "a");
    EXPECT_FALSE(exists_entry(root() / "app/junk.txt"));
    EXPECT_FALSE(exists_entry(root() / "app/.pack.tar.velmar-untar"));
}

// A pipe, a folder or a socket in a cached object's place is a damaged object: the run that meets it
// removes it and fails (never waiting on it), and with the object back the next run installs.
TEST_F(Reassembly, AnEntryThatIsNoFileInAnObjectsPlaceIsPurged) {
    for (const bool chunk : {true, false}) {
        for (const auto kind : velmar::testing::kNotAFile) {
            SCOPED_TRACE(fmt::format("{} at a {}'s place", velmar::testing::not_a_file_name(kind), chunk ? "chunk" : "bundle"));
            fs::remove_all(root());
            const std::string content = chunk ? pattern(3000, 9) : std::string("small file");
            auto [m, id] = one_object_release(root(), content, chunk);
            // Kept before the object is replaced, so that the same bytes can be put back for the
            // second run.
            const std::string bytes = read_file(object_path(root(), id));
            velmar::testing::make_not_a_file(object_path(root(), id), kind);

            // Opening a named pipe for reading waits until a writer turns up, and none does here.
            // The watchdog covers a run that would hang instead of failing.
            velmar::testing::Watchdog dog("reassembly over an object that is no file");
            auto st = reassemble_files(root(), m, Platform::Windows);
            ASSERT_FALSE(st.ok());
            // A folder is reported with the system's own text for EISDIR, the other kinds as "not
            // a regular file". In the full message the purge comes first and this cause after it.
            const std::string cause = fmt::format("{} {}: {}", chunk ? "open chunk" : "open bundle",
                                                  object_path(root(), id).string(),
                                                  kind == velmar::testing::NotAFile::folder ? std::strerror(EISDIR) : "not a regular file");
            const std::string purged =
                chunk ? fmt::format("purged corrupt chunk {} from the local cache; it will be re-downloaded", id)
                      : fmt::format("purged corrupt bundle {} from the local cache; it will be re-downloaded", id);
            EXPECT_EQ(st.error().full(), "1 file(s) could not be materialized: app/x.bin: " + purged + ": " + cause);
            EXPECT_FALSE(exists_entry(object_path(root(), id)));
            EXPECT_FALSE(exists_entry(root() / "app/x.bin"));

            write_file(object_path(root(), id), bytes);  // what the next download brings
            auto again = reassemble_files(root(), m, Platform::Windows);
            ASSERT_TRUE(again.ok()) << again.error().full();
            EXPECT_EQ(read_file(root() / "app/x.bin"), content);
        }
    }
}

// Nothing is deleted through a "_cas/xx" link that leads out of the root. When what lies behind it is
// damaged, the failure names the link, the one thing the user can mend, instead of blaming the release.
TEST_F(Reassembly, ADamagedObjectBehindALinkOutOfTheRootNamesTheLink) {
    struct Case {
        const char* name;
        bool chunk;
        bool pipe;  // a named pipe in the object's place, else wrong bytes
    };
    const Case cases[] = {
        {"a chunk with wrong bytes", true, false},
        {"a pipe at a chunk's place", true, true},
        {"a bundle with wrong bytes", false, false},
        {"a pipe at a bundle's place", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root());
        const fs::path elsewhere = outside() / "elsewhere";
        fs::remove_all(elsewhere);
        const std::string content = c.chunk ? pattern(3000, 10) : std::string("small file");
        auto [m, id] = one_object_release(root(), content, c.chunk);
        // The folder that holds the object, directly below the cache; it is the part to be
        // replaced by a link.
        const fs::path folder = object_path(root(), id).parent_path();
        fs::create_directories(elsewhere);
        fs::rename(object_path(root(), id), elsewhere / object_path(root(), id).filename());
        // fs::remove takes away a folder only when it is empty. It is, because the release stored
        // a single object and that was just moved out.
        fs::remove(folder);
        fs::create_directory_symlink(elsewhere, folder);
        // From here on object_path leads through the link, so the damage is done to the entry in
        // `elsewhere`. The wrong bytes have the right length, so only hashing can find them.
        if (c.pipe) velmar::testing::make_not_a_file(object_path(root(), id), velmar::testing::NotAFile::pipe);
        else write_file(object_path(root(), id), std::string(content.size(), 'w'));
        // Taken after the damage was done, so an equal snapshot at the end shows that the run
        // neither deleted nor changed anything behind the link.
        const auto before = velmar::testing::tree_snapshot(elsewhere);

        velmar::testing::Watchdog dog("reassembly over a damaged object behind a link");
        auto st = reassemble_files(root(), m, Platform::Windows);
        ASSERT_FALSE(st.ok());
        const std::string link = fmt::format("{} is a link that leads outside the install root; nothing is written through it",
                                             folder.string());
        const std::string text = st.error().full();
        EXPECT_NE(text.find(link), std::string::npos) << text;
        // Since the chunk stays where it is, the failure could be mistaken for a release that
        // contradicts itself; the text must not say so.
        EXPECT_EQ(text.find("manifest is inconsistent"), std::string::npos) << text;
        // Wrong bytes in a chunk are noticed only when the joined content fails the blob's hash,
        // which gives a message of its own. The other three cases share one form, in which the
        // link is followed by the cause.
        if (c.chunk && !c.pipe) {
            EXPECT_EQ(text, fmt::format("1 file(s) could not be materialized: app/x.bin: reassembly hash mismatch for blob {}: "
                                        "got {}. Cached chunk {} does not match its hash and is not purged: {}",
                                        id, id_of(std::string(content.size(), 'w')), id, link));
        } else {
            EXPECT_EQ(text.rfind(fmt::format("1 file(s) could not be materialized: app/x.bin: cached {} {} is damaged and is "
                                             "not purged: {}: ",
                                             c.chunk ? "chunk" : "bundle", id, link),
                                 0),
                      0u)
                << text;
        }
        EXPECT_EQ(velmar::testing::tree_snapshot(elsewhere), before);
    }
}

// The result lists what was really deleted: the intact and the absent object are not in it, and
// the damaged one, although passed twice, appears once.
TEST(PurgeCorruptObjects, DeletesOnlyDamagedObjectsOnce) {
    TempDir dir;
    const fs::path root = dir.path() / "root";
    const std::string good = put_object(root, "good"), bad = put_object(root, "bad");
    write_file(object_path(root, bad), "tampered");
    const std::string absent = id_of("absent");
    // Not an id: its path leads out of the cache to a file that must survive.
    write_file(dir.path() / "keep.txt", "keep");
    // The file behind this odd id would not match it as a hash, so a purge that trusted the path
    // alone would delete keep.txt.
    const std::string odd = "b3:../keep.txt";
    // Confirms the premise first. If the cache laid out its paths differently, the id would no
    // longer reach the file, and its survival would prove nothing.
    ASSERT_TRUE(fs::equivalent(object_path(root, odd), dir.path() / "keep.txt"));
    auto purged = game::purge_corrupt_objects(root, {good, bad, absent, bad, odd});
    EXPECT_EQ(purged, std::vector<std::string>{bad});
    EXPECT_TRUE(exists_entry(object_path(root, good)));
    EXPECT_FALSE(exists_entry(object_path(root, bad)));
    EXPECT_EQ(read_file(dir.path() / "keep.txt"), "keep");
}

}  // namespace
