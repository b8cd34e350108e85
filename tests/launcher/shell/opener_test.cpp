// The program that opens an address for the page: chosen as the desktop toolkit chooses it, started by
// the launcher itself.
#include <QUrl>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "launcher/shell/desktop_ops.hpp"
#include "tests/support/foundation_fixtures.hpp"

namespace fs = std::filesystem;
using namespace velmar;

namespace {

TEST(SystemOpener, ChosenAsTheDesktopToolkitChoosesIt) {
    struct Case {
        const char* name;
        // Nothing else can be found: PATH is reduced to a directory holding just these programs.
        std::vector<const char*> programs;  // on PATH
        const char* url;
        std::vector<std::pair<const char*, const char*>> env;
        // Empty when no program can open the address.
        std::optional<std::vector<std::string>> expected;  // program (a name on PATH), then its arguments
    };
    // The browser variables count only for pages, meaning http, https or a file address with a
    // fragment; other addresses skip them and can still reach a known browser. A variable's value
    // is looked up whole, so "browser --new-window" names no program and firefox is chosen. The
    // order of known browsers is the opener's own: google-chrome wins although opera is listed
    // first here.
    const Case cases[] = {
        {"xdg-open first, even with a browser named", {"xdg-open", "browser", "firefox"}, "https://example.test/a b",
         {{"BROWSER", "browser"}}, {{"xdg-open", "https://example.test/a%20b"}}},
        {"then $BROWSER, looked up on PATH", {"browser", "firefox"}, "https://example.test/", {{"BROWSER", "browser"}},
         {{"browser", "https://example.test/"}}},
        {"$DEFAULT_BROWSER before $BROWSER", {"browser", "other"}, "http://example.test/",
         {{"DEFAULT_BROWSER", "other"}, {"BROWSER", "browser"}}, {{"other", "http://example.test/"}}},
        {"$BROWSER is one program, not a command line", {"browser", "firefox"}, "https://example.test/",
         {{"BROWSER", "browser --new-window"}}, {{"firefox", "https://example.test/"}}},
        {"a folder is no page for a browser", {"browser", "firefox"}, "file:///tmp/logs dir", {{"BROWSER", "browser"}},
         {{"firefox", "file:///tmp/logs%20dir"}}},
        {"nor is mail", {"browser"}, "mailto:a@example.test", {{"BROWSER", "browser"}}, std::nullopt},
        {"a file with a fragment is a page", {"browser"}, "file:///tmp/doc.html#part", {{"BROWSER", "browser"}},
         {{"browser", "file:///tmp/doc.html#part"}}},
        {"KDE's own opener", {"kfmclient", "firefox"}, "file:///tmp/x", {{"XDG_CURRENT_DESKTOP", "kde"}},
         {{"kfmclient", "exec", "file:///tmp/x"}}},
        {"GNOME's own opener", {"gnome-open", "firefox"}, "file:///tmp/x", {{"GNOME_DESKTOP_SESSION_ID", "1"}},
         {{"gnome-open", "file:///tmp/x"}}},
        {"a known browser last", {"opera", "google-chrome"}, "https://example.test/", {},
         {{"google-chrome", "https://example.test/"}}},
        {"nothing to open it", {}, "https://example.test/", {{"BROWSER", "browser"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const velmar::testing::TempDir dir;
        for (const char* p : c.programs) {
            // The scripts are never run; choosing an opener only needs files that can be found.
            velmar::testing::write_file(dir / p, "#!/bin/sh\n");
            // The execute permission matters, because a PATH lookup passes over files that cannot
            // be executed.
            fs::permissions(dir / p, fs::perms::owner_all);
        }
        // Kept in a vector so that the settings last until the end of the case. Being declared
        // after the directory, they are undone before it goes away.
        std::vector<std::unique_ptr<velmar::testing::ScopedEnv>> env;
        env.push_back(std::make_unique<velmar::testing::ScopedEnv>("PATH", dir.path().string()));
        // Every variable in this list is set for every case, without a value if the case does not
        // name it, so the desktop running the tests cannot influence the choice.
        for (const char* name : {"BROWSER", "DEFAULT_BROWSER", "XDG_CURRENT_DESKTOP", "KDE_FULL_SESSION",
                                 "GNOME_DESKTOP_SESSION_ID", "DESKTOP_SESSION"}) {
            std::optional<std::string> value;
            for (const auto& [n, v] : c.env)
                if (std::string(n) == name) value = v;
            env.push_back(std::make_unique<velmar::testing::ScopedEnv>(name, value));
        }
        // The address goes through QUrl first, which is why a space in a case is expected as %20
        // in the argument.
        const auto opener = shell::system_opener_for(QUrl(QString::fromUtf8(c.url)));
        if (!c.expected) {
            // The message is evaluated only if the check fails, so an empty opener is not
            // dereferenced here.
            EXPECT_FALSE(opener.has_value()) << opener->program;
            continue;
        }
        ASSERT_TRUE(opener.has_value());
        std::vector<std::string> got{fs::path(opener->program).filename().string()};
        got.insert(got.end(), opener->args.begin(), opener->args.end());
        EXPECT_EQ(got, *c.expected);
        // The opener gives a full path, so starting it does not need a second lookup on PATH.
        EXPECT_EQ(fs::path(opener->program).parent_path(), dir.path());
    }
}

}  // namespace
