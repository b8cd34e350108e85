// The pipeline's pieces on their own: status records, plan and disk gate, prune, UI cache, names and
// the bandwidth arithmetic.
#include <gtest/gtest.h>

#include <sys/statvfs.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>

#include "launcher/game/assemble.hpp"
#include "launcher/game/download.hpp"
#include "launcher/game/install.hpp"
#include "launcher/game/object_folder.hpp"
#include "launcher/game/plan.hpp"
#include "launcher/game/prune.hpp"
#include "launcher/game/status.hpp"
#include "launcher/game/ui_cache.hpp"
#include "launcher/platform/disk_space.hpp"
#include "tests/support/foundation_fixtures.hpp"
#include "tests/support/small_disk.hpp"
#include "tests/support/special_files.hpp"

namespace velmar::game {
namespace {

using testing::TempDir;
using testing::write_file;

// Exercises the building blocks of an install one by one, mostly on values built in memory and
// files placed by hand in a temporary folder, with no server involved. The helpers make ids and
// small manifests. The plan and prune tests put entries where object_path says an object lives,
// run one call, then compare its counts with what should be fetched or what is left on disk. An id
// is "b3:" and 64 hex digits, and its first two digits name the folder: id_of('c') lives in
// "_cas/cc". Repeated digits keep each test object in a folder of its own.
std::string id_of(char c) { return "b3:" + std::string(64, c); }

TEST(GameStatus, SerialisesEveryStateWithItsKeysInOrder) {
    struct Case {
        GameState state;
        const char* json;
    };
    const Case cases[] = {
        {GameState::unknown(), R"({"kind":"unknown"})"},
        {GameState::not_installed(), R"({"kind":"not-installed"})"},
        {GameState::downloading("1.2"), R"({"kind":"downloading","version":"1.2"})"},
        {GameState::update("1.0", "1.1", 42), R"({"kind":"update","from":"1.0","to":"1.1","deltaBytes":42})"},
        {GameState::verifying(), R"({"kind":"verifying"})"},
        {GameState::ready("2"), R"({"kind":"ready","version":"2"})"},
        {GameState::running("", 3), R"({"kind":"running","version":"","instanceId":3})"},
        {GameState::error("insufficient-disk-space:1:0"), R"({"kind":"error","message":"insufficient-disk-space:1:0"})"},
    };
    // Comparing the dumped text, not parsed values, also pins the order of the keys. An empty
    // version is still written as "" rather than left out.
    for (const auto& c : cases) EXPECT_EQ(to_json(c.state).dump(), c.json);
}

TEST(GameStatus, EventKeepsProgressKeyAndWritesNonFiniteRatesAsNull) {
    GameStatusEvent e{GameState::verifying(), std::nullopt, false, Channel::Beta};
    // Without progress the key stays, with null as its value, so a reader finds the same four keys
    // in either case.
    EXPECT_EQ(to_json(e).dump(), R"({"state":{"kind":"verifying"},"progress":null,"manifestOffline":false,"channel":"beta"})");
    e.progress = InstallProgress{5, 10, 2.5, 1, 2};
    EXPECT_EQ(to_json(e)["progress"].dump(),
              R"({"bytesDone":5,"bytesTotal":10,"bytesPerSec":2.5,"chunksDone":1,"chunksTotal":2})");
    // JSON has no way to write NaN or infinity. The rate must turn into null while the counts
    // beside it are still written.
    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
        e.progress->bytes_per_sec = bad;
        EXPECT_EQ(to_json(e)["progress"].dump(),
                  R"({"bytesDone":5,"bytesTotal":10,"bytesPerSec":null,"chunksDone":1,"chunksTotal":2})");
    }
    // A rate of zero is a real measurement and must stay distinct from the null above. It also
    // keeps its decimal point, because the field is a floating-point number.
    e.progress->bytes_per_sec = 0.0;
    EXPECT_EQ(to_json(e)["progress"]["bytesPerSec"].dump(), "0.0");
}

TEST(GameStatus, BetaIsChosenOnlyByTheWordBetaInAnyCase) {
    const std::pair<std::optional<std::string_view>, bool> cases[] = {
        {"beta", true}, {"BETA", true}, {"Beta", true}, {" beta", false}, {"beta ", false},
        {"", false},    {"live", false}, {"betas", false}, {std::nullopt, false},
    };
    // The match ignores case but trims nothing, so one space on either side is enough to miss. An
    // absent value is not beta either, and it is never dereferenced for the failure text.
    for (const auto& [text, beta] : cases) EXPECT_EQ(is_beta_channel(text), beta) << (text ? *text : "(absent)");
}

Manifest manifest_with(std::vector<Blob> blobs, std::vector<Bundle> bundles = {}) {
    Manifest m;
    m.version = "1";
    m.blobs = std::move(blobs);
    m.bundles = std::move(bundles);
    return m;
}

// The platform tag decides whether a blob counts for the plan: the test below expects a blob with
// only a macOS destination to add nothing to the download. The prune is wider and keeps objects of
// both platforms.
Destination win(std::string path) { return {Platform::Windows, std::move(path), 0100644}; }
Destination mac(std::string path) { return {Platform::Macos, std::move(path), 0100644}; }

TEST(DownloadPlan, SpreadsBlobSizesOverChunksAndCountsSharedChunksOnce) {
    TempDir dir;
    // 10 bytes in 3 chunks: 4, 3, 3; 2 bytes in 3 chunks: 1, 1, 0; chunk 'a' comes first from blob one.
    Blob one{id_of('1'), 10, std::vector<std::string>{id_of('a'), id_of('b'), id_of('c')}, std::nullopt, {win("app/one")}};
    // Chunk 'a' already got its 4 bytes from blob one. Its share here would be 0, and counting it
    // again would make seven objects out of six.
    Blob two{id_of('2'), 2, std::vector<std::string>{id_of('d'), id_of('e'), id_of('a')}, std::nullopt, {win("app/two")}};
    Blob small{id_of('3'), 7, std::nullopt, id_of('f'), {win("app/s")}};
    Blob mac_only{id_of('4'), 99, std::vector<std::string>{id_of('9')}, std::nullopt, {mac("x")}};
    // The small blob lives in bundle 'f', so the plan charges the bundle's 500 bytes and not the
    // blob's own 7. The bundle is fetched whole.
    auto m = manifest_with({one, two, small, mac_only}, {Bundle{id_of('f'), 500, {}}});

    auto plan = plan_missing_objects(dir.path(), m);
    EXPECT_EQ(plan.count, 6u);
    EXPECT_EQ(plan.missing.size(), 6u);
    // The sum is 10 bytes for blob one, 2 for blob two and 500 for the bundle: 512. The 99 bytes
    // of the macOS blob are absent.
    EXPECT_EQ(plan.bytes, 4u + 3 + 3 + 1 + 1 + 500);

    // Anything at an object's path counts as present, whatever it holds.
    write_file(object_path(dir.path(), id_of('f')), "wrong bytes");
    // Even an empty file counts as present, so the planner goes by existence and not by size. With
    // 'a' (4 bytes) and 'f' (500) in place, 512 falls to 8.
    write_file(object_path(dir.path(), id_of('a')), "");
    plan = plan_missing_objects(dir.path(), m);
    EXPECT_EQ(plan.count, 4u);
    EXPECT_EQ(plan.bytes, 3u + 3 + 1 + 1);
}

// Only a file is an object: whatever else stands at an object's path is fetched again.
TEST(DownloadPlan, OnlyAFileAtAnObjectsPathCountsAsPresent) {
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        // Receives the path where the object belongs, in a store that is still empty. A case must
        // therefore see to it that the parent folder exists before it makes a link there.
        std::function<void(const fs::path& at)> put;
        bool present;
    };
    const Case cases[] = {
        {"a file", [](const fs::path& at) { write_file(at, "any bytes"); }, true},
        {"a link to a file in the cache",
         [](const fs::path& at) {
             // The link's target is a bare name, which resolves in the folder the link stands in.
             // The real file therefore has to be put beside it.
             write_file(at.parent_path() / "other", "x");
             fs::create_symlink("other", at);
         },
         true},
        {"a named pipe", [](const fs::path& at) { testing::make_not_a_file(at, testing::NotAFile::pipe); }, false},
        {"a folder", [](const fs::path& at) { testing::make_not_a_file(at, testing::NotAFile::folder); }, false},
        {"a socket", [](const fs::path& at) { testing::make_not_a_file(at, testing::NotAFile::socket); }, false},
        {"a link to a pipe",
         [](const fs::path& at) {
             testing::make_fifo(at.parent_path() / "pipe");
             fs::create_symlink("pipe", at);
         },
         false},
        {"a dangling link",
         [](const fs::path& at) {
             // create_symlink makes no parent folders, and this case writes no other file that
             // would have made them.
             fs::create_directories(at.parent_path());
             fs::create_symlink("gone", at);
         },
         false},
    };
    Blob blob{id_of('1'), 10, std::vector<std::string>{id_of('a')}, std::nullopt, {win("app/one")}};
    const auto m = manifest_with({blob});
    for (const auto& c : cases) {
        TempDir dir;
        c.put(object_path(dir.path(), id_of('a')));
        // Opening a pipe that has no writer can block for ever. The watchdog turns such a hang
        // into a failure that names the case.
        testing::Watchdog dog(std::string("planning over ") + c.name);
        const auto plan = plan_missing_objects(dir.path(), m);
        EXPECT_EQ(plan.count, c.present ? 0u : 1u) << c.name;
        // The blob has a single chunk, so that chunk carries all 10 bytes: the plan holds either
        // everything or nothing.
        EXPECT_EQ(plan.bytes, c.present ? 0u : 10u) << c.name;
    }
}

TEST(DiskSpace, NeedsTwiceTheDownloadPlusHeadroomWithoutWrapping) {
    EXPECT_EQ(disk_space_needed(0), 268'435'456u);
    // The need is twice the download plus 268,435,456 bytes (256 MiB), so 10 bytes add 20.
    EXPECT_EQ(disk_space_needed(10), 268'435'476u);
    // Doubling 2^63 would wrap to 0 and make the largest download look like the cheapest. The
    // result sticks at the maximum instead.
    EXPECT_EQ(disk_space_needed(1ull << 63), std::numeric_limits<std::uint64_t>::max());
    // Here the doubling still fits, at 2^64 - 2, and it is adding the headroom that would
    // overflow. Both steps need their own guard.
    EXPECT_EQ(disk_space_needed(std::numeric_limits<std::uint64_t>::max() / 2), std::numeric_limits<std::uint64_t>::max());
}

TEST(DiskSpace, MeasuresTheNearestExistingAncestorAndPassesOnEquality) {
    TempDir dir;
    std::filesystem::path probed;
    // Stands in for the real probe: it records the folder it was asked about and reports exactly
    // the space that 100 bytes need. One byte less would have to fail, so this pins the comparison
    // as "at least".
    auto measure = [&](const std::filesystem::path& p) -> Result<std::uint64_t> {
        probed = p;
        return disk_space_needed(100);
    };
    auto check = check_disk_space(dir / "not/yet/there", 100, measure);
    ASSERT_TRUE(check.ok()) << check.error().full();
    // Three levels of the path do not exist yet. The check climbs past all of them, because a
    // volume can only be measured at a folder that is there.
    EXPECT_EQ(probed, dir.path());
    EXPECT_TRUE(check->sufficient);
    EXPECT_EQ(check->needed, check->available);

    // A relative path runs out of parents without meeting a folder that exists. That has to be an
    // error and not a measurement of some other place.
    auto relative = check_disk_space("no-such-folder-anywhere/x", 1);
    ASSERT_FALSE(relative.ok());
    EXPECT_EQ(relative.error().message(), "no existing ancestor for no-such-folder-anywhere/x");
}

TEST(DiskSpace, RealProbeReportsFreeBytesOrNamesTheFolder) {
    TempDir dir;
    auto free = platform::volume_free_bytes(dir.path());
    ASSERT_TRUE(free.ok());
    EXPECT_GT(*free, 0u);
    // The probe itself does not climb to a parent. Finding an existing folder is the work of
    // check_disk_space, and the probe fails on one that is absent.
    auto missing = platform::volume_free_bytes(dir / "absent");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "query free space at " + (dir / "absent").string());
}

// A volume keeps blocks for the superuser that a launcher run by a user can never write to: the gate
// counts only the space this process may use, or the download runs out of room after the gate passed.
TEST(DiskSpace, CountsOnlyTheSpaceThisProcessMayUse) {
    auto disk = testing::SmallDisk::mount_ext4(1ull << 30, 50);
    // Declared outside the branch so that the fallback folder lives until the end of the test and
    // not just to the end of the else block.
    std::optional<TempDir> own;
    std::filesystem::path folder;
    if (disk) {
        folder = disk->path();
    } else {
        own.emplace();
        folder = own->path();
    }
    struct statvfs st {};
    ASSERT_EQ(::statvfs(folder.c_str(), &st), 0);
    // f_bavail counts the blocks open to unprivileged processes, while f_bfree also includes the
    // reserved ones. Both are in units of f_frsize.
    const std::uint64_t usable = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
    const std::uint64_t all_free = static_cast<std::uint64_t>(st.f_bfree) * st.f_frsize;
    // The gap must be wide enough that other writes to the volume do not blur the result. The
    // usable space must cover the headroom, or the unsigned subtraction below would wrap.
    if (all_free - usable < (64u << 20) || usable < kDiskHeadroom)
        GTEST_SKIP() << "no volume with blocks reserved for the superuser here";
    // Needs more than this process may use, less than the volume has free.
    const std::uint64_t midway = usable + (all_free - usable) / 2;
    // Turns the formula for the need around, so that the check arrives at midway, give or take a
    // byte of rounding. With 400 MiB usable and 900 MiB free, midway is 650 and the download is
    // (650 - 256) / 2 = 197 MiB. That fails against 400 but would pass against 900.
    auto check = check_disk_space(folder / "game", (midway - kDiskHeadroom) / 2);
    ASSERT_TRUE(check.ok()) << check.error().full();
    EXPECT_LT(check->available, midway);
    EXPECT_FALSE(check->sufficient);
}

TEST(Prune, DeletesOnlyUnreferencedObjectFilesOneLevelDown) {
    TempDir dir;
    // A store that was never created is a success with nothing deleted, so a caller need not look
    // for the folder first.
    EXPECT_EQ(*prune_object_store(dir.path(), manifest_with({})), 0u);  // no cache at all

    Blob w{id_of('1'), 3, std::vector<std::string>{id_of('a')}, std::nullopt, {win("app/w")}};
    Blob m{id_of('2'), 3, std::nullopt, id_of('b'), {mac("m")}};
    auto manifest = manifest_with({w, m});
    const auto cas = dir / "_cas";
    write_file(object_path(dir.path(), id_of('a')), "keep");           // windows chunk
    write_file(object_path(dir.path(), id_of('b')), "keep");           // macos-only bundle
    write_file(object_path(dir.path(), id_of('c')), "old");            // previous release
    write_file(cas / "cc" / "desktop.ini", "stray");                   // not an id
    write_file(cas / "cc" / (std::string(64, 'c') + ".1.2.tmp"), "");  // download in progress
    write_file(cas / "top-level-file", "x");                           // not in a subfolder
    write_file(cas / "dd" / "nested" / std::string(64, 'd'), "x");     // two levels down
    // The link is made before the folder it leads to, which is allowed. The next line creates that
    // folder along with the file in it.
    std::filesystem::create_directory_symlink(dir / "elsewhere", cas / "ee");
    write_file(dir / "elsewhere" / std::string(64, 'e'), "outside");

    auto deleted = prune_object_store(dir.path(), manifest);
    ASSERT_TRUE(deleted.ok()) << deleted.error().full();
    // The two are the object of the previous release and desktop.ini. A file whose name is no id
    // is removed too, unless it has the form of a temporary download.
    EXPECT_EQ(*deleted, 2u);
    EXPECT_TRUE(std::filesystem::exists(object_path(dir.path(), id_of('a'))));
    EXPECT_TRUE(std::filesystem::exists(object_path(dir.path(), id_of('b'))));
    EXPECT_FALSE(std::filesystem::exists(object_path(dir.path(), id_of('c'))));
    EXPECT_FALSE(std::filesystem::exists(cas / "cc" / "desktop.ini"));
    EXPECT_TRUE(std::filesystem::exists(cas / "cc" / (std::string(64, 'c') + ".1.2.tmp")));
    EXPECT_TRUE(std::filesystem::exists(cas / "top-level-file"));
    EXPECT_TRUE(std::filesystem::exists(cas / "dd" / "nested" / std::string(64, 'd')));
    EXPECT_TRUE(std::filesystem::exists(dir / "elsewhere" / std::string(64, 'e')));
}

// A link in place of "_cas", or of a folder in it, leads the cache's clean-ups nowhere: neither the prune
// nor the purge of damaged objects deletes a file behind it, and the user's folder it leads to stays byte
// for byte.
TEST(Prune, NothingIsDeletedThroughALinkAtTheCacheOrAFolderInIt) {
    for (const char* place : {"_cas", "_cas/5e"}) {
        SCOPED_TRACE(place);
        TempDir dir;
        const auto root = dir / "root", user = dir / "user";
        testing::make_sentinel_tree(user);
        write_file(object_path(root, id_of('c')), "unused object");  // "_cas/cc", deleted by the prune
        // Clears the name for the link, which could not be created over an existing folder. In the
        // other case "_cas" has to stay, as the link goes inside it.
        if (std::string_view(place) == "_cas") std::filesystem::remove_all(root / "_cas");
        std::filesystem::create_directory_symlink(user, root / place);
        const auto before = testing::tree_snapshot(user);

        auto deleted = prune_object_store(root, manifest_with({}));
        ASSERT_TRUE(deleted.ok()) << deleted.error().full();
        // With "_cas" itself a link nothing is reached. With only "_cas/5e" a link, the prune
        // still does its work in "_cas/cc" beside it and deletes the one unused object.
        EXPECT_EQ(*deleted, std::string_view(place) == "_cas" ? 0u : 1u);
        // The id begins with 5e, so its path runs through the linked folder and the purge is led
        // straight at the user's files.
        const std::string named_like_an_object = "b3:5e" + std::string(62, '0');
        EXPECT_TRUE(purge_corrupt_objects(root, {named_like_an_object}).empty());
        EXPECT_EQ(testing::tree_snapshot(user), before);
    }
}

// Only a file is an object: a pipe or a socket goes whatever its name, a folder where a needed object's
// file should be goes with its content; other folders, links and temporary names stay.
TEST(Prune, EntriesThatAreNoFilesGoWhenTheyCanBeNoObject) {
    namespace fs = std::filesystem;
    TempDir dir;
    Blob w{id_of('1'), 3, std::vector<std::string>{id_of('a'), id_of('b')}, std::nullopt, {win("app/w")}};
    Blob m{id_of('2'), 3, std::nullopt, id_of('e'), {mac("m")}};
    const auto manifest = manifest_with({w, m});
    const auto at = [&](char c) { return object_path(dir.path(), id_of(c)); };
    testing::make_not_a_file(at('a'), testing::NotAFile::pipe);     // needed: goes
    testing::make_not_a_file(at('b'), testing::NotAFile::folder);   // needed: goes with its content
    testing::make_not_a_file(at('e'), testing::NotAFile::socket);   // needed (macOS): goes
    testing::make_not_a_file(at('c'), testing::NotAFile::socket);   // not needed: goes
    testing::make_not_a_file(at('d'), testing::NotAFile::folder);   // not needed, a folder: stays
    const fs::path tmp_pipe = dir / "_cas" / "ff" / (std::string(64, 'f') + ".1.2.tmp");
    testing::make_fifo(tmp_pipe);                                    // a temporary name: stays
    // The link needs a target that exists. Its name is no id, so the prune removes it and the link
    // is left dangling.
    write_file(dir / "_cas" / "99" / "target", "x");
    fs::create_symlink("target", dir / "_cas" / "99" / std::string(64, '9'));  // a link: stays

    testing::Watchdog dog("pruning over pipes and sockets");
    auto deleted = prune_object_store(dir.path(), manifest);
    ASSERT_TRUE(deleted.ok()) << deleted.error().full();
    EXPECT_EQ(*deleted, 4u + 1u);  // the four above and the stray "target" file
    // symlink_status looks at the entry itself and does not follow a link. A leftover dangling
    // link would therefore still show up here as present.
    for (char c : {'a', 'b', 'c', 'e'}) EXPECT_FALSE(fs::exists(fs::symlink_status(at(c)))) << c;
    EXPECT_TRUE(fs::is_directory(at('d')));
    EXPECT_TRUE(fs::exists(fs::symlink_status(tmp_pipe)));
    EXPECT_TRUE(fs::is_symlink(dir / "_cas" / "99" / std::string(64, '9')));
}

// What stands in the place of the cache's folder and is no folder holds no object: the prune has nothing
// to do, and a look for an object there that fails says where.
TEST(ObjectFolders, AnEntryThatIsNoFolderHoldsNoObject) {
    namespace fs = std::filesystem;
    for (const auto kind : testing::kNotAFolder) {
        SCOPED_TRACE(testing::not_a_folder_name(kind));
        TempDir dir;
        testing::make_not_a_folder(dir / "_cas", kind);
        auto deleted = prune_object_store(dir.path(), manifest_with({}));
        ASSERT_TRUE(deleted.ok()) << deleted.error().full();
        EXPECT_EQ(*deleted, 0u);
        auto folder = open_object_folder(dir.path(), id_of('a'), false);
        ASSERT_FALSE(folder.ok());
        // The error names "_cas" and not the "aa" folder below it, because that is the level at
        // which opening fails.
        EXPECT_EQ(folder.error().full(), "open " + (dir / "_cas").string() + ": Not a directory");
        // Looks at the entry without following links, so a link to a folder passes. What must not
        // happen is that either call put a real folder in its place.
        EXPECT_FALSE(fs::is_directory(fs::symlink_status(dir / "_cas")));
    }
}

TEST(Prune, StopsWithTheFileNameWhenADeletionFails) {
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not stop root";
    TempDir dir;
    write_file(object_path(dir.path(), id_of('c')), "old");
    // Deleting a file needs write permission on its folder, not on the file. Read and execute
    // stay, so the listing works and it is the deletion that fails.
    std::filesystem::permissions(dir / "_cas" / "cc", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    auto r = prune_object_store(dir.path(), manifest_with({}));
    // Given back before the assertions: a failed ASSERT leaves the function at once, and the
    // temporary folder could then not be emptied.
    std::filesystem::permissions(dir / "_cas" / "cc", std::filesystem::perms::owner_all);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "rm " + object_path(dir.path(), id_of('c')).string());
}

TEST(UiCache, ChangesAreSeenOnlyUnderTheUiFolderAndNeverOnAFirstInstall) {
    Blob ui{id_of('1'), 1, std::nullopt, id_of('b'), {win("app/ui/main.swf")}};
    // Both blobs sit in the same bundle, so the bundle's id cannot tell a UI change from any
    // other. The blob's hash and its destinations have to.
    Blob other{id_of('2'), 1, std::nullopt, id_of('b'), {win("app/data/x")}};
    auto base = manifest_with({ui, other});

    auto changed_other = base;
    changed_other.blobs[1].hash = id_of('3');
    auto changed_ui = base;
    changed_ui.blobs[0].hash = id_of('4');
    auto moved_ui = base;
    moved_ui.blobs[0].destinations[0].path = "app/ui/moved.swf";
    auto added_ui = base;
    // The content is unchanged and the blob used to lie outside the UI folder. Its new destination
    // alone makes this a UI change.
    added_ui.blobs[1].destinations.push_back(win("app/ui/new.swf"));

    // A null base means there is no earlier manifest to compare with, and so no change to report,
    // although this manifest does hold a UI file.
    EXPECT_FALSE(ui_files_changed(nullptr, base, Platform::Windows));
    EXPECT_FALSE(ui_files_changed(&base, base, Platform::Windows));
    EXPECT_FALSE(ui_files_changed(&base, changed_other, Platform::Windows));
    EXPECT_TRUE(ui_files_changed(&base, changed_ui, Platform::Windows));
    EXPECT_TRUE(ui_files_changed(&base, moved_ui, Platform::Windows));
    EXPECT_TRUE(ui_files_changed(&base, added_ui, Platform::Windows));
}

TEST(UiCache, FolderComesFromTheOverrideOrTheRoamingFolder) {
    {
        // The trailing space has to survive, as the value is used exactly as given. The override
        // also names one folder for both channels, while the default below gives each its own.
        testing::ScopedEnv over("VELMAR_UI_CACHE_DIR", "/some/cache ");
        EXPECT_EQ(ui_cache_dir(Channel::Live), std::filesystem::path("/some/cache "));
        EXPECT_EQ(ui_cache_dir(Channel::Beta), std::filesystem::path("/some/cache "));
    }
    // Unsets the variable for the rest of the test, so that an override set on the machine running
    // it cannot hide the default.
    testing::ScopedEnv none("VELMAR_UI_CACHE_DIR", std::nullopt);
    testing::ScopedEnv appdata("APPDATA", "/roaming");
    EXPECT_EQ(ui_cache_dir(Channel::Live), std::filesystem::path("/roaming/Nerith"));
    EXPECT_EQ(ui_cache_dir(Channel::Beta), std::filesystem::path("/roaming/Nerith - Beta"));
}

TEST(UiCache, ClearDeletesTheThreeFilesAndReportsFailures) {
    TempDir dir;
    EXPECT_TRUE(clear_ui_cache(dir / "absent").removed.empty());
    write_file(dir / "Vavizov_ui_definition.dat", "a");
    write_file(dir / "Vavizov_ui_css.dat", "c");
    // The file's name is taken by a folder that is not empty, which a plain remove refuses. The
    // two other files must go all the same.
    std::filesystem::create_directories(dir / "Vavizov_ui_version.dat" / "blocker");  // cannot be removed
    write_file(dir / "other.dat", "kept");
    auto report = clear_ui_cache(dir.path());
    EXPECT_EQ(report.removed, (std::vector<std::string>{"Vavizov_ui_definition.dat", "Vavizov_ui_css.dat"}));
    ASSERT_EQ(report.failed.size(), 1u);
    EXPECT_EQ(report.failed[0].first, "Vavizov_ui_version.dat");
    // Only the presence of a reason is checked, since its wording comes from the system.
    EXPECT_FALSE(report.failed[0].second.empty());
    EXPECT_TRUE(std::filesystem::exists(dir / "other.dat"));
}

TEST(DownloadNames, ObjectUrlsDropTrailingSlashesAndTempNamesAreUnique) {
    const std::string hex(64, 'a');
    // The "b3:" prefix is dropped and the first two hex digits become a folder, as in the local
    // store. However many slashes end the base, exactly one joins the parts.
    for (const char* base : {"http://h/store", "http://h/store/", "http://h/store///"})
        EXPECT_EQ(tokenless_object_url(base, "b3:" + hex), "http://h/store/aa/" + hex);

    const auto dest = std::filesystem::path("/root/_cas/aa") / hex;
    auto a = temp_sibling_path(dest), b = temp_sibling_path(dest);
    EXPECT_NE(a, b);
    // The temporary file must lie in the folder of its destination: a rename is atomic only within
    // one file system.
    EXPECT_EQ(a.parent_path(), dest.parent_path());
    // The process id keeps two launchers apart that download the same object, and what follows it
    // tells apart the calls within one process.
    const std::string prefix = hex + "." + std::to_string(::getpid()) + ".";
    EXPECT_EQ(a.filename().string().rfind(prefix, 0), 0u);
    EXPECT_EQ(a.extension(), ".tmp");
}

TEST(Bandwidth, RateIsMebibytesPerSecondWithoutOverflow) {
    EXPECT_EQ(bandwidth_rate(0), 0u);
    EXPECT_EQ(bandwidth_rate(5), 5'242'880u);
    EXPECT_EQ(bandwidth_rate(4096), 4'294'967'296u);  // past 32 bits
    // The largest setting gives about 4.5e15 bytes per second, which fits in 64 bits if the
    // multiplication is done at that width.
    EXPECT_EQ(bandwidth_rate(std::numeric_limits<std::uint32_t>::max()), 4'294'967'295ull * 1'048'576ull);
}

TEST(Bandwidth, WaitKeepsTheAverageAtTheCap) {
    using namespace std::chrono;
    // The times are passed in and not read from the clock, so the waits come out exact and the
    // test never sleeps.
    const auto t = steady_clock::now();
    BandwidthLimiter limiter(1'048'576, t);
    // 4 MiB at 1 MiB per second should take 4 s. One has passed, so 3 remain.
    EXPECT_EQ(limiter.account(4'194'304, t + seconds(1)), seconds(3));
    // The limiter works on the running total: 6 MiB are due at 6 s, and at 1.5 s that leaves 4.5.
    // Counting only this call's 2 MiB would give half a second.
    EXPECT_EQ(limiter.account(2'097'152, t + milliseconds(1500)), milliseconds(4500));
    // A transfer slower than the cap gets a wait of zero, never a negative one.
    EXPECT_EQ(limiter.account(1, t + seconds(100)), nanoseconds(0));  // behind pace

    BandwidthLimiter unlimited(0, t);
    EXPECT_EQ(unlimited.account(1'000'000'000, t), nanoseconds(0));
    // A rate of 0 means no cap. Nothing is waited for and nothing is added to the total.
    EXPECT_EQ(unlimited.bytes(), 0u);
}

TEST(Concurrency, ProcessorCountIsClampedAndDefaultsToEight) {
    // One processor is raised to 2 and 32 are cut to 16, while 4 lies within the range and passes
    // unchanged. An unknown count gives 8.
    EXPECT_EQ(download_concurrency(1), 2u);
    EXPECT_EQ(download_concurrency(4), 4u);
    EXPECT_EQ(download_concurrency(32), 16u);
    EXPECT_EQ(download_concurrency(std::nullopt), 8u);
}

}  // namespace
}  // namespace velmar::game
