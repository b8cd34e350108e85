// The whole pipeline against a real static server (nginx) serving releases packed by kitpress.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <set>

#include <fmt/format.h>

#include "common/hash.hpp"
#include "launcher/command_set/all_commands.hpp"
#include "launcher/dispatch/command_table.hpp"
#include "launcher/game/download_manifest.hpp"
#include "launcher/game/install.hpp"
#include "launcher/game/manifest.hpp"
#include "launcher/game/paths.hpp"
#include "launcher/game/verify.hpp"
#include "launcher/platform/disk_space.hpp"
#include "tests/support/install_fixtures.hpp"
#include "tests/support/small_disk.hpp"
#include "tests/support/special_files.hpp"

namespace velmar::game {
namespace {

namespace fs = std::filesystem;
using namespace velmar::testing;

// The release most tests here publish. Later tests rely on its paths and sizes: data/big.bin is
// the one file cut into chunks, ui/main.xml is rebuilt from a bundle, data/old.txt is what the
// update drops, and the macOS file is in the manifest but must not show up in a Windows install.
// Renaming or resizing one of these changes what those tests exercise.
testing::GameBuild first_build() {
    testing::GameBuild b;
    b.shared["VavurInvoker.swf"] = pseudo_random_bytes(40'000, 1);
    b.shared["ui/main.xml"] = "<ui version=\"1\"/>";
    b.shared["ui/skin.css"] = "body{}";
    b.shared["data/big.bin"] = pseudo_random_bytes(3 * 1024 * 1024 + 17, 2);  // chunked
    b.shared["data/old.txt"] = "dropped in the update";
    b.windows["Vavur.exe"] = pseudo_random_bytes(5'000, 3);
    b.windows["Adobe AIR/runtime.dll"] = pseudo_random_bytes(9'000, 4);
    b.macos["Contents/MacOS/Vavur"] = pseudo_random_bytes(6'000, 5);
    return b;
}

// Collects full path strings, folders included, so a caller that wants files has to filter. An
// empty suffix matches every entry, which is how cached_ids uses it.
std::set<std::string> files_ending(const fs::path& dir, const std::string& suffix) {
    std::set<std::string> out;
    // The iterator would throw on a folder that does not exist; a root that was never made counts
    // as having no entries.
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        // The length test has to come first: the sizes are unsigned, and for a path shorter than
        // the suffix the subtraction would wrap round to a huge offset.
        auto s = e.path().string();
        if (s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0) out.insert(s);
    }
    return out;
}

// Counts object downloads alone. Requests for the manifest and its signature do not begin with
// "/store/", so a run that finds everything cached gives 0 although it still asked the server for
// the manifest.
std::size_t store_requests(const std::vector<std::string>& requests) {
    std::size_t n = 0;
    for (const auto& r : requests) n += r.rfind("/store/", 0) == 0;
    return n;
}

// Turns the cache folder back into object ids. An object lies at _cas/<first two digits>/<all
// digits>, so the file name with "b3:" in front is its id. A leftover temporary file would come
// out as an id that no manifest has, and so would break a comparison with the expected set.
std::set<std::string> cached_ids(const fs::path& root) {
    std::set<std::string> out;
    for (const auto& f : files_ending(root / "_cas", "")) {
        fs::path p(f);
        // The walk also returns the two-digit prefix folders, which are no objects.
        if (fs::is_regular_file(p)) out.insert("b3:" + p.filename().string());
    }
    return out;
}

// Each test gets its own temporary folder, signing key and nginx, with the environment pointing
// the launcher at them. Tests publish a build, run the install through an InstallApp that holds
// the matching public key, then look at the files, the status events and the server's request log.
class InstallPipeline : public ::testing::Test {
protected:
    InstallPipeline()
        : nginx(work / "web"),
          root_env("VELMAR_GAME_INSTALL_DIR", (work / "game").string()),
          manifest_env("VELMAR_GAME_MANIFEST_URL", nginx.base() + "/manifest-latest.json"),
          ui_env("VELMAR_UI_CACHE_DIR", (work / "uicache").string()) {}

    // Packs and signs the build, then puts it in nginx's folder as the current live release; a
    // second call makes the newer version the one the next install sees. The returned path is that
    // of the packed manifest, which tests parse to learn object ids or sign again.
    fs::path publish(const testing::GameBuild& build, const std::string& version) {
        auto m = pack_release(build, work.path(), version, nginx.base() + "/store/", key);
        publish_release(m, work / "web");
        return m;
    }
    // Waits for the run to end. Several runs may share one app, as the repair tests do, but its
    // recorded status events then add up, so a test that counts them has to allow for the earlier
    // runs or take a new app.
    Status install(InstallApp& a, Channel channel = Channel::Live) { return a.run(run_install(a.app, channel)); }
    fs::path root() const { return work / "game"; }
    // The installed tree in the form windows_view gives, with keys such as "app/ui/main.xml", so
    // that the two maps can be compared whole: a missing, changed or extra file each makes them
    // differ.
    std::map<std::string, std::string> installed_files() const {
        auto files = read_tree(root() / "app");
        // The install writes this file itself; no release lists it, so it would spoil the
        // comparison.
        files.erase("config-custom.xml");
        std::map<std::string, std::string> out;
        for (auto& [p, b] : files) out["app/" + p] = std::move(b);
        return out;
    }

    // The order of these members matters. They are built from top to bottom: nginx needs the
    // folder, and the environment values need the folder's path and nginx's address. They are
    // destroyed in reverse, so the server is gone before the folder it serves.
    TempDir work;
    SigningKey key = make_signing_key();
    Nginx nginx;
    ScopedEnv root_env, manifest_env, ui_env;
};

TEST_F(InstallPipeline, FirstInstallMaterialisesTheWindowsViewAndReportsProgress) {
    auto build = first_build();
    auto manifest_file = publish(build, "1.0.0");
    InstallApp a(key.public_hex);
    auto r = install(a);
    ASSERT_TRUE(r.ok()) << r.error().full();

    // Compares whole maps, so a macOS file that found its way into the install would fail here as
    // well.
    EXPECT_EQ(installed_files(), windows_view(build));
    EXPECT_TRUE(files_ending(root(), ".tmp").empty());
    EXPECT_TRUE(fs::exists(root() / "app/config-custom.xml"));
    auto installed = read_installed_manifest(root());
    ASSERT_TRUE(installed.ok() && installed->has_value());
    // What is recorded on disk must equal the published manifest as a parsed value; the layout of
    // the JSON text does not matter.
    auto remote = parse_manifest_json(read_file(manifest_file));
    EXPECT_EQ(**installed, *remote);

    auto statuses = a.statuses();
    EXPECT_EQ(a.status_kinds(), (std::vector<std::string>{"downloading", "verifying", "ready"}));
    const auto plan_total = statuses.front()["progress"]["chunksTotal"].get<std::uint32_t>();
    EXPECT_GT(plan_total, 1u);
    EXPECT_EQ(statuses.front()["progress"]["chunksDone"], 0);
    // Compared as text because the JSON library treats 0 and 0.0 as equal; the dump shows that the
    // rate is sent as a floating-point number.
    EXPECT_EQ(statuses.front()["progress"]["bytesPerSec"].dump(), "0.0");
    // One opening event with 0 done, one for each object, then "verifying" and "ready". With 5
    // objects that makes 1 + 5 + 2 = 8 events. status_kinds still gives three entries, since it
    // folds repeated kinds into one.
    EXPECT_EQ(statuses.size(), plan_total + 3u);  // one event per object besides the first
    // The last two events are "verifying" and "ready", so the third from the end is the final
    // download event; with 8 events that is index 5, the one that reports 5 of 5.
    const auto& last_progress = statuses[statuses.size() - 3]["progress"];
    EXPECT_EQ(last_progress["chunksDone"], plan_total);
    EXPECT_EQ(last_progress["bytesDone"], last_progress["bytesTotal"]);
    // The whole text is compared, which also pins the order of the fields and that progress is
    // sent as an explicit null instead of being left out.
    EXPECT_EQ(statuses.back().dump(),
              R"({"state":{"kind":"ready","version":"1.0.0"},"progress":null,"manifestOffline":false,"channel":"live"})");
    // One request for each planned object: nothing is fetched twice and nothing outside the plan
    // is fetched.
    EXPECT_EQ(store_requests(nginx.requests()), plan_total);
}

TEST_F(InstallPipeline, RerunFetchesNoObjectAndUpdateFetchesOnlyNewOnesThenPrunes) {
    auto build = first_build();
    publish(build, "1.0.0");
    InstallApp a(key.public_hex);
    ASSERT_TRUE(install(a).ok());
    // Taken before the update, because the update prunes the cache and the test needs to know
    // afterwards which objects were already there.
    const auto v1_objects = cached_ids(root());
    // A marker in the client's UI cache. It has to survive the rerun, where the UI files stay the
    // same, and be gone after the update, which changes ui/main.xml.
    write_file(work / "uicache/Vavizov_ui_css.dat", "cached");

    nginx.clear_log();
    auto again = install(a);
    ASSERT_TRUE(again.ok()) << again.error().full();
    EXPECT_EQ(store_requests(nginx.requests()), 0u);
    EXPECT_TRUE(fs::exists(work / "uicache/Vavizov_ui_css.dat"));  // same UI files: cache kept

    // One file dropped, one changed and one added, with the big chunked file left as it was. Its
    // chunks are cached already and must not be counted among the new downloads.
    auto next = build;
    next.shared.erase("data/old.txt");
    next.shared["ui/main.xml"] = "<ui version=\"2\"/>";
    next.shared["data/new.txt"] = "added";
    auto m2 = publish(next, "1.1.0");
    InstallApp b(key.public_hex);
    nginx.clear_log();
    auto update = install(b);
    ASSERT_TRUE(update.ok()) << update.error().full();
    // Files the new release no longer lists are left alone; every listed one is the new content.
    auto now = installed_files();
    for (const auto& [path, bytes] : windows_view(next)) EXPECT_TRUE(now.count(path) && now[path] == bytes) << path;

    auto remote = *parse_manifest_json(read_file(m2));
    // The cache is expected to hold the objects of both platforms, while the download count below
    // is taken from the Windows set alone. The two expectations can hold together only while the
    // macOS set adds no object that the Windows runs did not fetch, so a change to the macOS part
    // of first_build can upset this test.
    auto needed = required_objects(remote, Platform::Windows);
    auto mac = required_objects(remote, Platform::Macos);
    needed.insert(mac.begin(), mac.end());
    std::size_t fresh = 0;
    // Adds 1 for an object the 1.0.0 cache lacked and 0 for one it had.
    for (const auto& id : required_objects(remote, Platform::Windows)) fresh += !v1_objects.count(id);
    EXPECT_GT(fresh, 0u);
    EXPECT_EQ(store_requests(nginx.requests()), fresh);
    EXPECT_EQ(cached_ids(root()), needed);  // the objects of 1.0.0 that 1.1.0 dropped are gone
    EXPECT_FALSE(fs::exists(work / "uicache/Vavizov_ui_css.dat"));
    EXPECT_EQ(b.statuses().back()["state"]["version"], "1.1.0");
}

TEST_F(InstallPipeline, DamagedCacheIsHealedByTheNextRun) {
    auto build = first_build();
    auto mf = publish(build, "1.0.0");
    InstallApp a(key.public_hex);
    ASSERT_TRUE(install(a).ok());

    // A damaged cached object behind a damaged game file: the run that finds it deletes it and fails,
    // the next one downloads it again.
    auto remote = *parse_manifest_json(read_file(mf));
    // Takes the first chunk of the chunked file. The game file built from it is damaged as well,
    // so that the next run has to go back to the cached chunk.
    std::string chunk_id;
    for (const auto& blob : remote.blobs)
        if (blob.chunks) chunk_id = blob.chunks->front();
    ASSERT_FALSE(chunk_id.empty());
    write_file(object_path(root(), chunk_id), "garbage");
    write_file(root() / "app/data/big.bin", "tampered");

    // Either outcome is accepted. A run that succeeds must have put all files right; a run that
    // fails must have deleted the damaged object, since otherwise the next run would meet the same
    // garbage again.
    auto broken = install(a);
    if (broken.ok()) {
        EXPECT_EQ(installed_files(), windows_view(build));
    } else {
        EXPECT_FALSE(fs::exists(object_path(root(), chunk_id)));
        nginx.clear_log();
        auto healed = install(a);
        ASSERT_TRUE(healed.ok()) << healed.error().full();
        // Just the deleted chunk is fetched; the file's other chunks still come from the cache.
        EXPECT_EQ(store_requests(nginx.requests()), 1u);
        EXPECT_EQ(installed_files(), windows_view(build));
    }
}

// A pipe, a socket or a device in a game file's place is a mismatch, found without waiting on it, and
// the next install puts the file back; the client's main file so replaced fails the launch check.
TEST_F(InstallPipeline, SpecialFilesInGameFilesPlacesAreMismatchesThatTheInstallReplaces) {
    auto build = first_build();
    publish(build, "1.0.0");
    InstallApp a(key.public_hex);
    ASSERT_TRUE(install(a).ok());

    // The main file, a bundled file, a Windows file and the chunked file, so that different ways
    // of rebuilding a file each meet something that is not a regular file.
    const std::vector<std::string> replaced = {"app/VavurInvoker.swf", "app/ui/main.xml", "app/Adobe AIR/runtime.dll",
                                               "app/data/big.bin"};
    // The entry is removed first because a pipe, socket or link cannot be made under a name that
    // is taken.
    fs::remove(root() / replaced[0]);
    make_fifo(root() / replaced[0]);
    fs::remove(root() / replaced[1]);
    make_socket_file(root() / replaced[1]);
    fs::remove(root() / replaced[2]);
    // Reading this link to the end would never finish, as the device goes on giving zeros.
    fs::create_symlink("/dev/zero", root() / replaced[2]);
    fs::remove(root() / replaced[3]);
    make_fifo(root() / replaced[3]);

    // Opening a pipe for reading blocks until somebody opens it for writing, and here nobody does.
    // The watchdog keeps such a wait from hanging the whole test run; it covers the checks and the
    // install below.
    Watchdog dog("verifying and installing over pipes and devices");
    auto installed = read_installed_manifest(root());
    ASSERT_TRUE(installed.ok() && installed->has_value());
    auto verified = verify_install(root(), **installed, Platform::Windows);
    ASSERT_TRUE(verified.ok()) << verified.error().full();
    // Exactly the replaced files are reported, so the untouched ones still verify.
    EXPECT_EQ(verified->mismatches.size(), replaced.size());
    // The check must succeed with the answer false: a pipe in the main file's place is a negative
    // result, not an error.
    auto intact = integrity_check(root());
    ASSERT_TRUE(intact.ok()) << intact.error().full();
    EXPECT_FALSE(*intact);

    auto repaired = install(a);
    ASSERT_TRUE(repaired.ok()) << repaired.error().full();
    EXPECT_EQ(installed_files(), windows_view(build));
    // symlink_status looks at the entry itself, so a link left in place would fail here even if it
    // led to a regular file.
    for (const auto& p : replaced) EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(root() / p))) << p;
    EXPECT_TRUE(*integrity_check(root()));
}

// A pipe, a folder or a socket in a cached chunk's or bundle's place is no object: a first install and a
// repair (the page's game_install over an installed channel) fetch the object again and put it there.
TEST_F(InstallPipeline, AnEntryThatIsNoFileInAnObjectsPlaceIsFetchedAgain) {
    auto build = first_build();
    const auto remote = *parse_manifest_json(read_file(publish(build, "1.0.0")));
    // One id of each kind of stored object: a chunk of the big file and a bundle that holds small
    // files.
    std::string chunk, bundle;
    for (const auto& blob : remote.blobs) {
        if (blob.chunks) chunk = blob.chunks->front();
        if (blob.bundle) bundle = blob.bundle->str();
    }
    ASSERT_FALSE(chunk.empty() || bundle.empty());
    struct Object {
        const char* what;
        std::string id;
        std::string game_file;  // a file rebuilt from it
    };
    // Each object is paired with a game file rebuilt from it; the repair cases delete that file so
    // that the object is needed again.
    const Object objects[] = {{"chunk", chunk, "app/data/big.bin"}, {"bundle", bundle, "app/ui/main.xml"}};
    CommandTable table;
    register_all_commands(table);
    // Runs every mix of first install or repair, chunk or bundle, and kind of entry. The root is
    // wiped at the start of each case, so no case sees the cache of the one before.
    for (const bool repair : {false, true}) {
        for (const auto& object : objects) {
            for (const auto kind : kNotAFile) {
                SCOPED_TRACE(fmt::format("{}: {} at a {}'s place", repair ? "repair" : "first install", not_a_file_name(kind),
                                         object.what));
                fs::remove_all(root());
                InstallApp a(key.public_hex);
                // A complete install comes first, so all other objects are cached and the missing
                // game file is what makes the run turn to the replaced object.
                if (repair) {
                    ASSERT_TRUE(install(a).ok());
                    fs::remove(root() / object.game_file);
                }
                make_not_a_file(object_path(root(), object.id), kind);
                nginx.clear_log();
                // The lambda limits the watchdog to the install itself, so the checks below do not
                // run against its time. A repair goes through the command table as the page's
                // request does, and its result is cut down to a Status so that both ways can be
                // checked alike.
                Status r = [&] {
                    Watchdog dog("an install over an object that is no file");
                    if (!repair) return install(a);
                    auto result = invoke_command(table, a.app, "game_install");
                    return result.ok() ? Status() : Status(result.error());
                }();
                ASSERT_TRUE(r.ok()) << r.error().full();
                EXPECT_EQ(installed_files(), windows_view(build));
                const fs::path at = object_path(root(), object.id);
                ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(at)));
                // Hashes the stored bytes again: the file must hold the content its name promises,
                // not merely exist.
                EXPECT_EQ(object_id_of(std::string_view(read_file(at))), object.id);
                const auto requests = nginx.requests();
                // Builds the object's request path from its id: "b3:ab12..." loses its first three
                // characters and becomes "/store/ab/ab12...". Exactly one request means that it
                // was neither taken for cached nor fetched twice.
                EXPECT_EQ(std::count(requests.begin(), requests.end(), "/store/" + object.id.substr(3, 2) + "/" + object.id.substr(3)),
                          1);
                // In a repair this is the sole download; a first install fetches the other objects
                // too, so the total is not checked there.
                if (repair) { EXPECT_EQ(store_requests(requests), 1u); }
                EXPECT_TRUE(files_ending(root(), ".tmp").empty());
                EXPECT_EQ(a.status_kinds().back(), "ready");
            }
        }
    }
}

// The launcher owns the object cache's folders: a file, a pipe or a socket where "_cas" or the prefix
// folder of an object the release needs should be is replaced by the folder, in a first install and in
// a repair (the page's game_install over an installed channel).
TEST_F(InstallPipeline, AnEntryThatIsNoFolderInTheCachesPlaceIsReplaced) {
    auto build = first_build();
    const auto remote = *parse_manifest_json(read_file(publish(build, "1.0.0")));
    std::string chunk;
    for (const auto& blob : remote.blobs)
        if (blob.chunks) chunk = blob.chunks->front();
    ASSERT_FALSE(chunk.empty());
    // The cache's top folder, and the prefix folder of a chunk that is certain to be needed.
    // Another prefix might belong to no object of this release, and the run would then have no
    // reason to touch it.
    const fs::path places[] = {root() / "_cas", object_path(root(), chunk).parent_path()};
    CommandTable table;
    register_all_commands(table);
    for (const bool repair : {false, true}) {
        for (const auto& at : places) {
            for (const auto kind : kNotAFolder) {
                SCOPED_TRACE(fmt::format("{}: {} at {}", repair ? "repair" : "first install", not_a_folder_name(kind),
                                         fs::relative(at, root()).string()));
                fs::remove_all(root());
                InstallApp a(key.public_hex);
                if (repair) {
                    ASSERT_TRUE(install(a).ok());
                    fs::remove(root() / "app/data/big.bin");
                }
                // After the root is wiped for a first install, the parent folder is not there yet;
                // in a repair it exists and this does nothing.
                fs::create_directories(at.parent_path());
                make_not_a_folder(at, kind);
                Status r = [&] {
                    Watchdog dog("an install over a cache folder that is no folder");
                    if (!repair) return install(a);
                    auto result = invoke_command(table, a.app, "game_install");
                    return result.ok() ? Status() : Status(result.error());
                }();
                ASSERT_TRUE(r.ok()) << r.error().full();
                EXPECT_EQ(installed_files(), windows_view(build));
                EXPECT_TRUE(fs::is_directory(fs::symlink_status(at)));
                // The chunk is back under the rebuilt folder with the right content, so the folder
                // is not just there but in use.
                EXPECT_EQ(object_id_of(std::string_view(read_file(object_path(root(), chunk)))), chunk);
                EXPECT_TRUE(files_ending(root(), ".tmp").empty());
                EXPECT_EQ(a.status_kinds().back(), "ready");
            }
        }
    }
}

TEST_F(InstallPipeline, SignatureFailuresInstallNothing) {
    auto mf = publish(first_build(), "1.0.0");
    // The one app serves both failures, so the empty status list below speaks for both runs.
    InstallApp a(key.public_hex);
    // Signed with another key.
    write_file(work / "web/manifest-latest.json.sig", sign_hex(make_signing_key(), read_file(mf)));
    auto bad = install(a);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "manifest signature verify failed");

    fs::remove(work / "web/manifest-latest.json.sig");
    auto missing = install(a);
    ASSERT_FALSE(missing.ok());
    // The text must name the status and the file, to tell a missing signature from a missing
    // manifest.
    EXPECT_NE(missing.error().message().find("404"), std::string::npos) << missing.error().full();
    EXPECT_NE(missing.error().message().find("manifest-latest.json.sig"), std::string::npos);

    // The signature is checked before anything is made on disk, so not even the root folder may
    // exist.
    EXPECT_FALSE(fs::exists(root()));
    // The run itself sends no event for a signature failure. The disk-space refusal differs: there
    // the run sends the error event on its own.
    EXPECT_TRUE(a.statuses().empty());
    EXPECT_EQ(store_requests(nginx.requests()), 0u);
}

TEST_F(InstallPipeline, DiskGateRefusesOneByteShortBeforeAnyDownload) {
    publish(first_build(), "1.0.0");
    InstallApp a(key.public_hex);
    // The estimate is known only inside the run: learn it from a refusal with no space at all.
    std::uint64_t needed = 0;
    // Replaces the free-space query, so the result does not depend on the machine's real disk.
    a.app.services.free_space = [](const fs::path&) -> Result<std::uint64_t> { return std::uint64_t{0}; };
    auto refused = install(a);
    ASSERT_FALSE(refused.ok());
    const std::string text = refused.error().message();
    ASSERT_EQ(text.rfind("insufficient-disk-space:", 0), 0u) << text;
    // The refusal reads "insufficient-disk-space:<needed>:<free>", and the part up to and
    // including the first colon is 24 characters long. For "insufficient-disk-space:5000:0" the
    // next colon is at 28, so 4 characters are taken and needed is 5000.
    needed = std::stoull(text.substr(24, text.find(':', 24) - 24));
    EXPECT_EQ(text, "insufficient-disk-space:" + std::to_string(needed) + ":0");

    // A new app, so that the list of statuses below holds the events of this run alone.
    InstallApp b(key.public_hex);
    b.app.services.free_space = [&](const fs::path&) -> Result<std::uint64_t> { return needed - 1; };
    auto short_by_one = install(b);
    ASSERT_FALSE(short_by_one.ok());
    const std::string expected = "insufficient-disk-space:" + std::to_string(needed) + ":" + std::to_string(needed - 1);
    EXPECT_EQ(short_by_one.error().message(), expected);
    auto statuses = b.statuses();
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0]["state"]["kind"], "error");
    EXPECT_EQ(statuses[0]["state"]["message"], expected);
    // The log was not cleared in between, so this covers both refusals.
    EXPECT_EQ(store_requests(nginx.requests()), 0u);
    EXPECT_FALSE(fs::exists(root() / "_cas"));
}

TEST_F(InstallPipeline, RunsOfOneChannelAreSerialised) {
    publish(first_build(), "1.0.0");
    InstallApp a(key.public_hex);
    // start returns without waiting, so the second run is asked for while the first may still be
    // at work.
    auto first = a.start(run_install(a.app, Channel::Live));
    auto second = a.start(run_install(a.app, Channel::Live));
    ASSERT_TRUE(first.get().ok());
    ASSERT_TRUE(second.get().ok());
    // The second run started only after the first was ready, and found everything cached.
    auto kinds = a.status_kinds();
    // Runs that overlapped would mix their events or fetch the same objects side by side; two
    // whole sequences in a row show that one waited for the other.
    EXPECT_EQ(kinds, (std::vector<std::string>{"downloading", "verifying", "ready", "downloading", "verifying", "ready"}));
    auto statuses = a.statuses();
    // The second run's single download event: with everything cached its plan holds 0 objects, so
    // no progress events follow and its three events are the last three.
    EXPECT_EQ(statuses[statuses.size() - 3]["progress"]["chunksTotal"], 0);
}

TEST_F(InstallPipeline, BetaRequestsCarryTheTokenThatNoLogLineShows) {
    // Packed directly instead of through publish, because the beta channel reads its manifest
    // under another name.
    auto mf = pack_release(first_build(), work.path(), "2.0.0-beta", nginx.base() + "/store/", key);
    publish_release(mf, work / "web", "manifest-beta.json");
    ScopedEnv beta_root("VELMAR_GAME_BETA_INSTALL_DIR", (work / "game-beta").string());
    ScopedEnv beta_url("VELMAR_GAME_BETA_MANIFEST_URL", nginx.base() + "/manifest-beta.json");
    LoopbackHttp site;
    ScopedEnv website("VELMAR_WEBSITE_BASE", site.base());
    site.reply_json("GET", "/api/launcher/beta-token", 200,
                    R"({"token":"SeCrEtTok","tokenPath":"/store/","expires":99999999999})");
    // The token cache outlives a single run. Emptying it first makes this run ask the site, which
    // the count of one request below depends on.
    clear_cdn_token_cache();
    InstallApp a(key.public_hex);
    {
        // Signs the user in by filling the session under its lock; the token request must then
        // carry this access token as its bearer.
        auto& s = *a.app.state->session;
        std::lock_guard g(s.mutex);
        s.value.access_token = "access-1";
        s.value.access_expires_at = 99999999999;
        s.value.user = WebUser{1, "nia", "Nia", 0, true};
    }
    LogCapture logs;
    auto r = install(a, Channel::Beta);
    // Emptied before the assertion, because a failed ASSERT leaves the test at once and the token
    // would stay behind for later tests.
    clear_cdn_token_cache();
    ASSERT_TRUE(r.ok()) << r.error().full();
    auto requests = nginx.requests();
    ASSERT_FALSE(requests.empty());
    // Holds for the manifest, its signature and the objects alike. The token's path is
    // percent-encoded in the query, "/store/" becoming "%2Fstore%2F".
    for (const auto& q : requests)
        EXPECT_NE(q.find("?token=SeCrEtTok&token_path=%2Fstore%2F&expires=99999999999"), std::string::npos) << q;
    ASSERT_EQ(site.requests_to("/api/launcher/beta-token").size(), 1u);
    EXPECT_EQ(site.requests_to("/api/launcher/beta-token")[0].header("Authorization"), "Bearer access-1");
    // Searches each log line whole, so the token may not appear in a message, a field or a logged
    // URL.
    for (const auto& line : logs.lines()) EXPECT_EQ(line.dump().find("SeCrEtTok"), std::string::npos) << line.dump();
    EXPECT_EQ(a.statuses().back()["channel"], "beta");
    EXPECT_TRUE(fs::exists(work / "game-beta/app/Vavur.exe"));
}

}  // namespace
}  // namespace velmar::game

namespace velmar::game {
namespace {

// The refusal's error state is the pipeline's, sent once: the command adds no second one.
TEST_F(InstallPipeline, GameInstallCommandSendsADiskRefusalOnce) {
    publish(first_build(), "1.0.0");
    InstallApp a(key.public_hex);
    CommandTable table;
    register_all_commands(table);
    a.app.services.free_space = [](const fs::path&) -> Result<std::uint64_t> { return std::uint64_t{5}; };
    // The channel is given in capitals on purpose: it must be accepted and still be reported as
    // "live" in the event.
    auto result = invoke_command(table, a.app, "game_install", {{"channel", "LIVE"}});
    ASSERT_FALSE(result.ok());
    const std::string text = result.error().message();
    EXPECT_EQ(text.rfind("insufficient-disk-space:", 0), 0u) << text;
    EXPECT_EQ(text.substr(text.size() - 2), ":5");
    auto statuses = a.statuses();
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0]["state"]["kind"], "error");
    EXPECT_EQ(statuses[0]["state"]["message"], text);
    EXPECT_EQ(statuses[0]["channel"], "live");
}

}  // namespace
}  // namespace velmar::game

namespace velmar::game {
namespace {

TEST_F(InstallPipeline, AFailedSpaceProbeIsLoggedAndTheInstallGoesOn) {
    publish(first_build(), "1.0.0");
    InstallApp a(key.public_hex);
    LogCapture logs;
    // An error here means that the space is unknown, which is treated differently from too little
    // space: the run logs a warning and continues.
    a.app.services.free_space = [](const fs::path& p) -> Result<std::uint64_t> {
        return Error("no statvfs").context("query free space at " + p.string());
    };
    auto r = install(a);
    ASSERT_TRUE(r.ok()) << r.error().full();
    auto warned = logs.with_message("disk space probe failed — continuing without gate");
    ASSERT_EQ(warned.size(), 1u);
    // The run holds the root from its start, so the root itself is what is measured.
    EXPECT_EQ(warned[0]["fields"]["error"], "query free space at " + (work / "game").string() + ": no statvfs");
    EXPECT_EQ(warned[0]["fields"]["channel"], "live");
    EXPECT_EQ(a.status_kinds().back(), "ready");
}

}  // namespace
}  // namespace velmar::game

namespace velmar::game {
namespace {

// What killed runs left in the root goes at the next install: temporary siblings, staging folders and
// temporary objects; nothing of anybody else's is touched.
TEST_F(InstallPipeline, LeftoversOfEarlierRunsAreRemoved) {
    publish(first_build(), "1.0.0");
    InstallApp a(key.public_hex);
    ASSERT_TRUE(install(a).ok());
    const std::string hex(64, 'c');
    // One of each kind: temporary siblings at two depths, a staging folder with a file in it, a
    // temporary manifest in the root and a temporary object in the cache.
    const std::vector<std::string> leftovers = {"app/.VavurInvoker.swf.4242.17.velmar-tmp",
                                                "app/data/.big.bin.4242.18.velmar-tmp",
                                                "app/data/.gone.tar.velmar-untar/pack/a.txt",
                                                ".installed-manifest.json.4242.3.velmar-tmp",
                                                "_cas/cc/" + hex + ".4242.9.tmp"};
    for (const auto& rel : leftovers) write_file(root() / rel, std::string(1000, 'x'));
    // Ends in ".tmp" too but does not follow the launcher's own naming, so the clean-up must leave
    // it alone.
    write_file(root() / "app/notes.tmp", "mine");
    LogCapture logs;
    ASSERT_TRUE(install(a).ok());
    for (const auto& rel : leftovers) EXPECT_FALSE(fs::exists(root() / rel)) << rel;
    EXPECT_FALSE(fs::exists(root() / "app/data/.gone.tar.velmar-untar"));
    EXPECT_EQ(read_file(root() / "app/notes.tmp"), "mine");
    auto removed = logs.with_message("removed what earlier runs left");
    ASSERT_EQ(removed.size(), 1u);
    // Of the five leftovers four are plain files, and the staging folder counts once as a folder.
    // The file inside it is not counted as a file, but its size is: 5 × 1000 = 5000 bytes.
    EXPECT_EQ(removed[0]["fields"]["files"], 4);
    EXPECT_EQ(removed[0]["fields"]["folders"], 1);
    EXPECT_EQ(removed[0]["fields"]["bytes"], 5000);
    EXPECT_FALSE(fs::exists(root() / ".velmar-install.lock"));  // the hold ends with the run
}

// The installed manifest's write fails with the file system's own text, nothing added.
TEST_F(InstallPipeline, InstalledManifestWriteFailureIsTheFileSystemsText) {
    publish(first_build(), "1.0.0");
    InstallApp a(key.public_hex);
    fs::create_directories(root() / "installed-manifest.json");  // a folder where the file goes
    auto r = install(a);
    ASSERT_FALSE(r.ok());
    // full() gives the error with its whole chain of context, so equality shows that no layer
    // added a text of its own.
    EXPECT_EQ(r.error().full(), std::strerror(EISDIR));
    // Its temporary file does not stay behind.
    for (const auto& e : fs::directory_iterator(root()))
        EXPECT_FALSE(e.path().filename().string().ends_with(".velmar-tmp")) << e.path();
}

}  // namespace
}  // namespace velmar::game

namespace velmar::game {
namespace {

// The page is told the outermost text of a failure only: for a root that cannot be written, that text
// names the cause the user can act on, whether the root is there already or has to be made.
TEST_F(InstallPipeline, AReadOnlyRootIsNamedAsSuchInThePagesText) {
    auto disk = SmallDisk::mount(1u << 20);
    if (!disk) {
        // Mounting needs rights that the test process may lack. The test is then run again in a
        // mount namespace of its own: no result means that this was impossible and the test is
        // skipped, otherwise the second run's verdict counts and this process stops here.
        auto rerun = rerun_test_in_own_mount_namespace();
        if (!rerun) GTEST_SKIP() << "no tmpfs can be mounted here (needs root or user namespaces)";
        EXPECT_TRUE(*rerun) << "the run in a mount namespace of its own failed (its output is above)";
        return;
    }
    publish(first_build(), "1.0.0");
    // Has to be made while the disk can still be written; the other place is left missing so that
    // the run must try to create it.
    fs::create_directories(disk->path() / "there");
    disk->make_read_only();
    for (const char* place : {"there", "to/be/made"}) {
        SCOPED_TRACE(place);
        // Overrides the fixture's install folder until the end of this pass.
        ScopedEnv at("VELMAR_GAME_INSTALL_DIR", (disk->path() / place).string());
        InstallApp a(key.public_hex);
        CommandTable table;
        register_all_commands(table);
        auto result = invoke_command(table, a.app, "game_install");
        ASSERT_FALSE(result.ok());
        // Checks message(), the outermost text, and not full(): a cause buried deeper in the chain
        // would not reach the page.
        EXPECT_NE(result.error().message().find(std::strerror(EROFS)), std::string::npos) << result.error().message();
        EXPECT_EQ(a.statuses().back()["state"]["message"], result.error().message());
    }
}

// A run that installs nothing (here refused by the disk-space gate) takes away the folders it made on
// the way to a new install location, and nothing else.
TEST_F(InstallPipeline, FoldersMadeByARunThatInstallsNothingGoAgain) {
    publish(first_build(), "1.0.0");
    // Exists before the run, so it marks the point where the clean-up has to stop: "not", "yet"
    // and "game" go, "mine" stays.
    fs::create_directories(work / "mine");
    ScopedEnv at("VELMAR_GAME_INSTALL_DIR", (work / "mine/not/yet/game").string());
    InstallApp a(key.public_hex);
    a.app.services.free_space = [](const fs::path&) -> Result<std::uint64_t> { return std::uint64_t{0}; };
    auto refused = install(a);
    // Takes the zero-space answer away again, or the second install below would be refused like
    // the first.
    a.app.services.free_space = nullptr;
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message().rfind("insufficient-disk-space:", 0), 0u);
    // The kind is checked beside the text, so that callers can recognise a refusal without reading
    // the message.
    EXPECT_EQ(refused.error().kind(), ErrorKind::disk_space);
    EXPECT_FALSE(fs::exists(work / "mine/not"));
    EXPECT_TRUE(fs::is_directory(work / "mine"));

    // With room, the same location installs and keeps its folders.
    ASSERT_TRUE(install(a).ok());
    EXPECT_TRUE(fs::exists(work / "mine/not/yet/game/installed-manifest.json"));
}

// An update never writes, renames or deletes a cached object through a link put in place of "_cas" or
// of the folders in it: it fails with the clear error, and the user's folder behind the link stays byte
// for byte.
TEST_F(InstallPipeline, AnUpdateNeverGoesThroughALinkAtTheCacheOrAFolderInIt) {
    for (const char* place : {"_cas", "_cas/*"}) {
        SCOPED_TRACE(place);
        const fs::path user = work / "user";
        fs::remove_all(root());
        fs::remove_all(user);
        // Published anew in each pass, because the pass before left 1.1.0 as the current release.
        publish(first_build(), "1.0.0");
        InstallApp a(key.public_hex);
        ASSERT_TRUE(install(a).ok());
        make_sentinel_tree(user);
        if (std::string_view(place) == "_cas") {
            fs::remove_all(root() / "_cas");
            fs::create_directory_symlink(user, root() / "_cas");
        } else {
            // Every prefix folder, so that whichever the update's objects go to is a link.
            fs::remove_all(root() / "_cas");
            fs::create_directories(root() / "_cas");
            // The names run from "00" to "ff", 10 giving "0a", and all 256 links lead to the same
            // user folder.
            for (int i = 0; i < 256; ++i) fs::create_directory_symlink(user, root() / "_cas" / fmt::format("{:02x}", i));
        }
        // Taken once the links are in place and before the update, so any difference afterwards is
        // the update's doing.
        const auto before = tree_snapshot(user);

        auto update = first_build();
        // New content for a small file and for the chunked one, so the update has new objects of
        // both kinds to store and old ones that it no longer needs. With unchanged content it
        // might have nothing to write through the links.
        update.shared["VavurInvoker.swf"] = pseudo_random_bytes(41'000, 9);
        update.shared["data/big.bin"] = pseudo_random_bytes(3 * 1024 * 1024 + 99, 10);
        publish(update, "1.1.0");
        auto r = install(a);
        ASSERT_FALSE(r.ok());
        EXPECT_NE(r.error().full().find("is a link that leads outside the install root"), std::string::npos)
            << r.error().full();
        EXPECT_EQ(tree_snapshot(user), before);
    }
}

}  // namespace
}  // namespace velmar::game
