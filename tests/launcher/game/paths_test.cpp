/*
 * Checks how the launcher turns environment variables, object ids and manifest paths into folders,
 * file paths and URLs. install_root and manifest_url read process-wide variables when called, so
 * their tests change the environment between calls, through a guard that undoes the changes at the
 * end of the test. The other tests pass plain values and compare results, and no test here creates
 * a file. Expected values are mostly fs::path objects, which compare element by element: a doubled
 * slash makes no difference, but a trailing slash or a "." does.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "launcher/game/paths.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velmar::game;
using velmar::Platform;

// Sets (or clears) environment variables for one test and puts the old values back afterwards.
class EnvGuard {
public:
    // An empty optional removes the variable, which is not the same as setting it to "": the
    // install folder tests rely on both states.
    void set(const char* name, std::optional<std::string> value) {
        // Only the first call for a name saves its value. InstallRoot sets VELMAR_GAME_INSTALL_DIR
        // three times; saving again on the third call would restore the cleared state left by the
        // second instead of the value from before the test.
        if (!saved_.count(name)) {
            const char* old = std::getenv(name);
            // Copied into a string at once, because a later setenv or unsetenv may invalidate the
            // pointer getenv returned.
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    // Runs on an early return from a failed ASSERT too, so one failing test does not change the
    // environment of the next.
    ~EnvGuard() {
        for (auto& [name, value] : saved_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }

private:
    // Old value by variable name; nullopt means the variable was not set, so the destructor must
    // unset it.
    std::map<std::string, std::optional<std::string>> saved_;
};

TEST(InstallRoot, OverridesAndDefaults) {
    EnvGuard env;
    env.set("LOCALAPPDATA", "/home/p/local");
    env.set("VELMAR_GAME_INSTALL_DIR", "D:\\Games\\x");
    env.set("VELMAR_GAME_BETA_INSTALL_DIR", std::nullopt);
    // The override is the whole install root: no "Velmar/game" is added to it.
    EXPECT_EQ(install_root(Channel::Live)->string(), "D:\\Games\\x");
    // Each channel has its own variable, so the live override still in force here does not move
    // the beta folder.
    EXPECT_EQ(*install_root(Channel::Beta), fs::path("/home/p/local") / "Velmar" / "game-beta");

    env.set("VELMAR_GAME_INSTALL_DIR", std::nullopt);
    EXPECT_EQ(*install_root(Channel::Live), fs::path("/home/p/local") / "Velmar" / "game");

    // Set but empty is used as it stands.
    env.set("VELMAR_GAME_BETA_INSTALL_DIR", "");
    EXPECT_EQ(*install_root(Channel::Beta), fs::path());
    // Not valid Unicode: ignored.
    env.set("VELMAR_GAME_INSTALL_DIR", "/games/\xff");
    // The byte 0xff never occurs in UTF-8. The override counts as absent and the default under
    // LOCALAPPDATA applies, with no error.
    EXPECT_EQ(*install_root(Channel::Live), fs::path("/home/p/local") / "Velmar" / "game");
}

TEST(InstallRoot, FailsWithoutAnyFolder) {
    EnvGuard env;
    // XDG_DATA_HOME and HOME are cleared along with LOCALAPPDATA, so that none of them can supply
    // a folder on the machine running the test.
    for (const char* v : {"VELMAR_GAME_INSTALL_DIR", "VELMAR_GAME_BETA_INSTALL_DIR", "LOCALAPPDATA", "XDG_DATA_HOME", "HOME"})
        env.set(v, std::nullopt);
    for (auto ch : {Channel::Live, Channel::Beta}) {
        auto root = install_root(ch);
        // ASSERT, not EXPECT: the next lines read error(), which has a meaning only on failure.
        ASSERT_FALSE(root.ok());
        EXPECT_EQ(root.error().message(), "LOCALAPPDATA env var not set on Windows");
        EXPECT_GE(root.error().chain().size(), 2u);  // the lookup's own cause beneath
    }
}

TEST(Paths, ObjectPath) {
    const fs::path root = "/r";
    // 64 digits, the length of a full id. The first two, "ab", name the subfolder and the file
    // keeps all 64.
    const std::string hex = "ab" + std::string(62, '1');
    EXPECT_EQ(object_path(root, "b3:" + hex), fs::path("/r/_cas/ab") / hex);
    EXPECT_EQ(object_path(root, hex), fs::path("/r/_cas/ab") / hex);
    // Length is not checked: the two digits serve as both folder and file name.
    EXPECT_EQ(object_path(root, "b3:ab"), fs::path("/r/_cas/ab/ab"));
    // What remains after one removal is "b3:ab11...", so its first two characters, "b3", become
    // the folder and the second prefix stays in the file name.
    EXPECT_EQ(object_path(root, "b3:b3:" + hex), fs::path("/r/_cas/b3") / ("b3:" + hex));  // one prefix removed
}

TEST(Paths, ObjectUrl) {
    const std::string hex = "ab" + std::string(62, '1');
    const std::string expected = "https://cdn.example/store/ab/" + hex;
    // Any trailing slashes of the base are folded into one, so the three spellings give the same
    // URL.
    for (const char* base : {"https://cdn.example/store", "https://cdn.example/store/", "https://cdn.example/store//"})
        EXPECT_EQ(object_url(base, "b3:" + hex), expected) << base;
}

TEST(Paths, DestinationPath) {
    using namespace std::string_view_literals;
    using velmar::DestinationFault;
    const fs::path root = "/r";
    struct Case {
        // A std::string rather than a C string, so that a path can carry a NUL and the bytes after
        // it.
        std::string path;
        std::optional<fs::path> expected;
        DestinationFault fault;
    };
    // The two sides of the limit: a single name of 255 bytes passes and one of 256 is refused,
    // wherever it stands in the path.
    const std::string long_name(256, 'n'), longest(255, 'n');
    // In these rows a path is returned exactly when the fault is none. The check works on the
    // text: "app/../x" is refused although it would resolve inside the root, while "..." is an
    // ordinary name. Backslashes separate names too, so "app/a\..\..\x" is caught on systems where
    // a backslash is a normal character. Empty names are dropped but an inner "." is kept.
    const Case cases[] = {
        {"app/ui/x.swf", fs::path("/r/app/ui/x.swf"), DestinationFault::none},
        {"app//ui/", fs::path("/r/app/ui"), DestinationFault::none},
        {"/app/x/", fs::path("/r/app/x"), DestinationFault::none},
        {"app/./x", fs::path("/r/app/./x"), DestinationFault::none},
        {"app/...", fs::path("/r/app/..."), DestinationFault::none},
        {"app/../x", std::nullopt, DestinationFault::leaves_root},
        {"..", std::nullopt, DestinationFault::leaves_root},
        {"app/a\\..\\..\\x", std::nullopt, DestinationFault::leaves_root},
        {"app/c:x", std::nullopt, DestinationFault::leaves_root},
        {"C:/x", std::nullopt, DestinationFault::leaves_root},
        // A NUL would make the name end early: two contents under one name.
        {std::string("app/data.txt\0x"sv), std::nullopt, DestinationFault::control_character},
        {std::string("app/ui\0x/a.txt"sv), std::nullopt, DestinationFault::control_character},
        {"app/a\tb", std::nullopt, DestinationFault::control_character},
        {"app/\x1f", std::nullopt, DestinationFault::control_character},
        {"app/x\n/../y", std::nullopt, DestinationFault::control_character},  // the first fault met
        {"app/x\x7f", fs::path("/r/app/x\x7f"), DestinationFault::none},      // DEL is no control character here
        {"app/a b", fs::path("/r/app/a b"), DestinationFault::none},
        // A name no file system takes.
        {"app/" + longest, fs::path("/r/app/" + longest), DestinationFault::none},
        {"app/" + long_name, std::nullopt, DestinationFault::too_long},
        {long_name + "/x", std::nullopt, DestinationFault::too_long},
        // Nothing that names a file: the root itself, or a folder.
        {"", std::nullopt, DestinationFault::no_file_name},
        {"/", std::nullopt, DestinationFault::no_file_name},
        {"//", std::nullopt, DestinationFault::no_file_name},
        {".", std::nullopt, DestinationFault::no_file_name},
        {"app/.", std::nullopt, DestinationFault::no_file_name},
        {"app/./", std::nullopt, DestinationFault::no_file_name},
        {"./x", fs::path("/r/./x"), DestinationFault::none},
        {"app/../", std::nullopt, DestinationFault::leaves_root},
    };
    for (const auto& c : cases) {
        // The raw path may hold a NUL or a line feed, so failure messages use the escaped form.
        const std::string shown = velmar::shown_destination(c.path);
        EXPECT_EQ(destination_path(root, c.path), c.expected) << shown;
        EXPECT_EQ(velmar::destination_fault(c.path), c.fault) << shown;
        // The sv suffix matters: as a C string the set would end at its leading NUL, be empty, and
        // match nothing.
        EXPECT_EQ(shown.find_first_of("\0\t\n\x1f"sv), std::string::npos) << shown;
    }
    EXPECT_EQ(velmar::shown_destination("app/data.txt\0x\x1f"sv), "app/data.txt\\u0000x\\u001F");
}

TEST(Paths, ExecutableAndChannel) {
    EXPECT_EQ(game_executable_path("/r"), fs::path("/r/app/Vavur.exe"));
    EXPECT_EQ(parse_channel("beta"), Channel::Beta);
    EXPECT_EQ(parse_channel("BeTa"), Channel::Beta);
    EXPECT_EQ(parse_channel("live"), Channel::Live);
    // The whole word must match, ignoring case. Anything else, or no value, means the live
    // channel.
    EXPECT_EQ(parse_channel("betas"), Channel::Live);
    EXPECT_EQ(parse_channel(std::nullopt), Channel::Live);
}

TEST(Paths, ManifestUrl) {
    EnvGuard env;
    // Cleared first, so that the next two calls return the built-in addresses and not those of the
    // machine's environment.
    env.set("VELMAR_GAME_MANIFEST_URL", std::nullopt);
    env.set("VELMAR_GAME_BETA_MANIFEST_URL", std::nullopt);
    auto live = manifest_url(Channel::Live);
    auto beta = manifest_url(Channel::Beta);
    // An https address whose path is the file name alone, right after the host.
    auto path_of = [](const std::string& url) {
        // rfind with position 0 matches at the start only. The text returned otherwise cannot
        // equal an expected path, and it shows the bad URL in the failure.
        if (url.rfind("https://", 0) != 0) return std::string("not https: ") + url;
        const auto slash = url.find('/', 8);
        return slash == std::string::npos ? std::string() : url.substr(slash);
    };
    EXPECT_EQ(path_of(live), "/manifest-latest.json") << live;
    EXPECT_EQ(path_of(beta), "/manifest-beta.json") << beta;
    env.set("VELMAR_GAME_MANIFEST_URL", " not a url ");
    // The override is returned untouched: neither trimmed nor checked for being a URL.
    EXPECT_EQ(manifest_url(Channel::Live), " not a url ");
    EXPECT_EQ(manifest_url(Channel::Beta), beta);
    env.set("VELMAR_GAME_BETA_MANIFEST_URL", "http://127.0.0.1:9/m.json");
    EXPECT_EQ(manifest_url(Channel::Beta), "http://127.0.0.1:9/m.json");
}

TEST(Paths, RequiredObjects) {
    const std::string c1 = "b3:" + std::string(64, '1'), c2 = "b3:" + std::string(64, '2');
    const std::string shared = "b3:" + std::string(64, '3'), mac_only = "b3:" + std::string(64, '4');
    velmar::Manifest m;
    // The first blob lists chunks, with c1 twice; the next three name a single object, two of them
    // the same one; the last has neither.
    m.blobs = {
        {"b3:" + std::string(64, 'a'), 5, std::vector<std::string>{c1, c2, c1}, std::nullopt, {{Platform::Windows, "app/a", 0}}},
        {"b3:" + std::string(64, 'b'), 1, std::nullopt, shared, {{Platform::Windows, "app/b", 0}}},
        {"b3:" + std::string(64, 'c'), 1, std::nullopt, shared, {{Platform::Macos, "Vavur.app/c", 0}}},
        {"b3:" + std::string(64, 'd'), 1, std::nullopt, mac_only, {{Platform::Macos, "Vavur.app/d", 0}}},
        {"b3:" + std::string(64, 'e'), 1, std::nullopt, std::nullopt, {{Platform::Windows, "app/e", 0}}},
    };
    // The set holds c1 once. The "e" blob is for Windows but adds nothing, not even its own id.
    EXPECT_EQ(required_objects(m, Platform::Windows), (std::set<std::string>{c1, c2, shared}));
    EXPECT_EQ(required_objects(m, Platform::Macos), (std::set<std::string>{shared, mac_only}));
    // Leaves only the first blob, which has no macOS destination, so its chunks must not be asked
    // for there.
    m.blobs.erase(m.blobs.begin() + 1, m.blobs.end());
    EXPECT_TRUE(required_objects(m, Platform::Macos).empty());
}

}  // namespace
