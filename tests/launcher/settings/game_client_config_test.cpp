#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "launcher/settings/game_client_config.hpp"
#include "tests/support/foundation_fixtures.hpp"

namespace velmar {
namespace {

using testing::LogCapture;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

std::string expected_file(const char* lang, const char* binds) {
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<LangFile>\n    <entry key=\"lang.current\">") + lang +
           "</entry>\n    <entry key=\"binds.current\">" + binds + "</entry>\n</LangFile>\n";
}

TEST(GameClientConfig, BytesPerLanguage) {
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"en", "en", "enUS"}, {"es", "es", "esES"}, {"fr", "fr", "frFR"}, {"EN", "fr", "frFR"},
        {"", "fr", "frFR"},   {"en-GB", "fr", "frFR"}, {"de", "fr", "frFR"},
    };
    for (auto [language, lang, binds] : cases) {
        TempDir root;
        ASSERT_TRUE(write_game_client_config(root.path(), language).ok()) << language;
        const std::string text = read_file(root / "app/config-custom.xml");
        EXPECT_EQ(text, expected_file(lang, binds)) << language;
        EXPECT_EQ(text.size(), 147u);
        EXPECT_EQ(game_client_config_text(language), text);
    }
}

TEST(GameClientConfig, ReplacesWholeFileRemovesFormerPlaceAndLogs) {
    TempDir root;
    write_file(root / "config-custom.xml", "former place");
    write_file(root / "app/config-custom.xml", std::string(4000, 'x'));
    LogCapture log;
    ASSERT_TRUE(write_game_client_config(root.path(), "es").ok());
    EXPECT_EQ(read_file(root / "app/config-custom.xml"), expected_file("es", "esES"));
    EXPECT_FALSE(std::filesystem::exists(root / "config-custom.xml"));
    // No temporary file is left beside it.
    std::vector<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(root / "app")) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"config-custom.xml"});
    auto lines = log.with_message("config-custom.xml written");
    ASSERT_EQ(lines.size(), 1u);
    const auto& f = lines[0]["fields"];
    EXPECT_EQ(f["target"], "settings");
    EXPECT_EQ(f["lang"], "es");
    EXPECT_EQ(f["binds"], "esES");
    EXPECT_EQ(f["path"], (root / "app/config-custom.xml").string());
    EXPECT_EQ(lines[0]["target"], "velmar_launcher_lib::settings");
}

TEST(GameClientConfig, AppBeingAFileFailsAndTouchesNothing) {
    TempDir root;
    write_file(root / "app", "not a folder");
    write_file(root / "config-custom.xml", "former");
    auto s = write_game_client_config(root.path(), "en");
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().message().find("(os error"), std::string::npos) << s.error().message();
    EXPECT_EQ(read_file(root / "app"), "not a folder");
    EXPECT_EQ(read_file(root / "config-custom.xml"), "former");
}

// R/app may be a link, as the installer allows: followed only when it leads to a folder inside the root.
// One that leads out (or nowhere) is refused in the installer's words before anything is written,
// removed or made, there or in the root; a temporary of a writer long gone in the folder it leads to
// stays, not being ours to remove.
TEST(GameClientConfig, AnAppFolderThatIsALinkIsFollowedOnlyWithinTheRoot) {
    namespace fs = std::filesystem;
    const struct {
        const char* what;
        const char* leads_to;  // below the test's folder
        bool written;          // else refused
    } cases[] = {
        {"to a folder outside the root", "outside", false},
        {"to no folder at all", "outside/missing", false},
        {"to a folder outside, by a path through the root", "root/../outside", false},
        {"to a folder inside the root", "root/game-files", true},
        {"to a folder inside, by a path that leaves and comes back", "outside/../root/game-files", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path root = dir / "root", outside = dir / "outside";
        fs::create_directories(root / "game-files");
        fs::create_directories(outside);
        write_file(root / "config-custom.xml", "former");
        write_file(outside / "config-custom.xml", "theirs");
        // The temporary file of a writer whose process is gone (a shell's own process id, once it ended).
        testing::run_or_throw("cd " + testing::shell_quote(outside) +
                              " && echo half > config-custom.xml.$$.0123456789abcdef.tmp");
        std::set<std::string> before;
        for (auto& e : fs::directory_iterator(outside)) before.insert(e.path().filename());
        fs::create_symlink(dir / c.leads_to, root / "app");

        const Status s = write_game_client_config(root, "en");
        std::set<std::string> after;
        for (auto& e : fs::directory_iterator(outside)) after.insert(e.path().filename());
        EXPECT_EQ(after, before);
        EXPECT_EQ(read_file(outside / "config-custom.xml"), "theirs");
        EXPECT_FALSE(fs::exists(outside / "missing"));
        if (c.written) {
            EXPECT_TRUE(s.ok()) << s.error().full();
            EXPECT_EQ(read_file(root / "game-files/config-custom.xml"), expected_file("en", "enUS"));
            EXPECT_FALSE(fs::exists(root / "config-custom.xml"));
        } else {
            ASSERT_FALSE(s.ok());
            EXPECT_EQ(s.error().full(), (root / "app").string() +
                                            " is a link that leads outside the install root; nothing is written through it");
            EXPECT_TRUE(fs::is_empty(root / "game-files"));
            EXPECT_EQ(read_file(root / "config-custom.xml"), "former");
        }
    }
}

// A write killed before its rename leaves its temporary file; the next write removes it, and the form an
// earlier build left, and nothing else.
TEST(GameClientConfig, TheNextWriteRemovesWhatAKilledWriteLeft) {
    TempDir root;
    std::filesystem::create_directories(root / "app");
    // The temporary file of a writer whose process is gone (a shell's own process id, once it ended).
    testing::run_or_throw("cd " + testing::shell_quote(root / "app") +
                          " && echo half > config-custom.xml.$$.0123456789abcdef.tmp");
    write_file(root / "app/config-custom.xml.fedcba9876543210.tmp", "half");
    write_file(root / "app/notes.txt.1.0123456789abcdef.tmp", "another file's");
    ASSERT_TRUE(write_game_client_config(root.path(), "en").ok());
    std::set<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(root / "app")) names.insert(e.path().filename());
    EXPECT_EQ(names, (std::set<std::string>{"config-custom.xml", "notes.txt.1.0123456789abcdef.tmp"}));
}

TEST(GameClientConfig, ConcurrentWritersNeverShareATemporaryFile) {
    // With one shared temporary name, a writer could rename another's truncated file into place, or
    // fail its own rename because the other already moved the file away.
    TempDir root;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    std::atomic<int> bad_reads{0};
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done) {
            auto text = read_file(root / "app/config-custom.xml");
            if (!text.empty() && text != expected_file("en", "enUS") && text != expected_file("es", "esES")) ++bad_reads;
        }
    });
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i)
                if (!write_game_client_config(root.path(), t % 2 ? "en" : "es").ok()) ++failures;
        });
    for (auto& th : threads) th.join();
    done = true;
    reader.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(bad_reads, 0);
    std::size_t entries = 0;
    for (auto& e : std::filesystem::directory_iterator(root / "app")) (void)e, ++entries;
    EXPECT_EQ(entries, 1u);
}

}  // namespace
}  // namespace velmar
