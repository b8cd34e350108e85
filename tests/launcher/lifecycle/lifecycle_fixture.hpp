/*
 * Sets up in one temporary folder what a lifecycle test needs: a loopback server over the web
 * folder, a settings store, a signed-in session, the command table and the environment variables
 * pointing at them. A test publishes a build into the served folder, then installs it or invokes a
 * command, and reads the outcome from the emitted statuses, the installed tree or the fake
 * client's record. Control also goes through files: writing a release file lets held fake clients
 * exit, which the destructor relies on before it joins the runtime.
 */
#pragma once
// Fixtures of the game lifecycle tests: releases packed with kitpress and served from a folder on
// loopback, an application signed in with a real settings store, and the fake game client.

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "launcher/auth/session.hpp"
#include "launcher/command_set/all_commands.hpp"
#include "launcher/dispatch/command_table.hpp"
#include "launcher/game/download_manifest.hpp"
#include "launcher/game/install.hpp"
#include "launcher/platform/credentials.hpp"
#include "launcher/settings/store.hpp"
#include "launcher/state/app_state.hpp"
#include "tests/support/app_fixtures.hpp"
#include "tests/support/auth_fixtures.hpp"
#include "tests/support/foundation_fixtures.hpp"
#include "tests/support/install_fixtures.hpp"
#include "tests/support/loopback_http.hpp"

namespace velmar::lifecycle_test {

namespace fs = std::filesystem;
using testing::eventually;
using testing::LoopbackHttp;
using testing::ScopedEnv;
using testing::TempDir;

// RFC 8032 test 1 seed and its public key: the test releases' signing key.
inline constexpr const char* kSeedHex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
inline constexpr const char* kPublicHex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

inline std::string source_path(const std::string& rel) { return std::string(VELMAR_SOURCE_DIR) + "/" + rel; }
inline std::string fake_client_source() { return testing::read_file(source_path("tests/launcher/lifecycle/fake_client.py")); }

using testing::GameBuild;

// The length of the flavour, not its text, picks the fill of level.bin: "1" gives 307200 times 'b'
// and "22" gives 307200 times 'c', each followed by the flavour. Two flavours of equal length
// therefore share the fill and differ in the tail alone.
inline GameBuild default_build(const std::string& flavour = "1") {
    GameBuild b;
    b.shared["VavurInvoker.swf"] = "invoker swf " + flavour;
    b.shared["data/level.bin"] = std::string(300 * 1024, static_cast<char>('a' + flavour.size())) + flavour;
    b.shared["ui/menu.txt"] = "menu " + flavour;
    b.windows["Vavur.exe"] = fake_client_source();
    b.macos["Contents/Info.plist"] = "plist";
    return b;
}

// A signed-in application whose live channel installs from a release served on loopback.
class LifecycleApp : public testing::AppRig {
public:
    // The AppRig base is constructed before these variables are set, so whatever reads them has to
    // do so later. The website base names port 1 on loopback, which keeps such calls on this
    // machine.
    LifecycleApp()
        : env_root_("VELMAR_GAME_INSTALL_DIR", (dir.path() / "game").string()),
          env_manifest_("VELMAR_GAME_MANIFEST_URL", cdn.base() + "/manifest-latest.json"),
          env_ping_("VELMAR_HEALTH_PING_URL", ""),
          env_multi_("VELMAR_MULTI_INSTANCE", std::nullopt),
          env_site_("VELMAR_WEBSITE_BASE", "http://127.0.0.1:1"),
          env_record_("FAKE_CLIENT_RECORD", (dir.path() / "client").string()),
          env_hold_("FAKE_CLIENT_HOLD", (dir.path() / "release-clients").string()),
          env_dovi_("FAKE_CLIENT_DOVI", std::nullopt),
          env_lib_("FAKE_CLIENT_LIB", source_path("tests/launcher/dovi")) {
        fs::create_directories(web());
        LauncherSettings settings;
        // Off by default, so that asking for the status in a test does not start an install behind
        // it; set_auto_update turns it on.
        settings.updates.auto_update_game = false;
        store = std::make_shared<SettingsStore>(dir.path() / "settings.json", settings);
        // The state is replaced by one over this store before sign_in runs, because sign_in writes
        // into the session of app.state.
        app.state = std::make_shared<AppState>(store);
        app.services.auth = std::make_shared<auth::AuthServices>(credentials);
        app.services.manifest_public_key = std::string(kPublicHex);
        sign_in();
        register_all_commands(commands);
    }
    // Held clients are let go first, since a task waiting for one would keep the join from
    // returning. The join happens in the body, while the folder, the server and the environment
    // variables still exist for tasks that are ending.
    ~LifecycleApp() {
        release_clients();
        runtime.join();
    }

    fs::path root() const { return dir.path() / "game"; }
    // The folder the release server serves.
    fs::path web() const { return dir.path() / "web"; }

    void sign_in() {
        auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
        std::lock_guard lock(app.state->session->mutex);
        app.state->session->value.access_token = "launcher-access";
        // An hour ahead of the real clock, so the access token has not expired during a test.
        app.state->session->value.access_expires_at = now.count() + 3600;
        app.state->session->value.user = WebUser{42, "p1", "Nia", 0, false};
    }
    void set_auto_update(bool on) {
        auto s = store->snapshot();
        s.updates.auto_update_game = on;
        store->replace(s);
    }

    // Packs the build with kitpress and publishes it as the live channel's latest release.
    void publish(const std::string& version, const GameBuild& build) {
        // The counter keeps the work folders apart when a version is published twice: 1.0.0
        // published first and again fourth uses pack-1.0.0-0 and pack-1.0.0-3.
        const fs::path work = dir.path() / ("pack-" + version + "-" + std::to_string(packs_++));
        testing::publish_release(
            testing::pack_release(build, work, version, cdn.base() + "/store/", {kSeedHex, kPublicHex}), web());
    }
    // Takes away the manifest alone; the packed objects stay in the served folder.
    void unpublish() { fs::remove(web() / "manifest-latest.json"); }

    void install() {
        // A failed assertion here leaves this method but not the calling test, which carries on
        // with the failure recorded.
        auto r = run(game::run_install(app, game::Channel::Live));
        ASSERT_TRUE(r.ok()) << r.error().full();
    }

    CommandResult invoke(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
        return testing::invoke_command(commands, app, name, std::move(args));
    }

    // The status payloads, compared without regard to their key order.
    std::vector<nlohmann::json> statuses() const {
        std::vector<nlohmann::json> out;
        // Going through text turns the payload into the plain json type, which sorts its keys, so
        // two objects compare equal whatever order they were built in.
        for (const auto& s : AppRig::statuses()) out.push_back(nlohmann::json::parse(s.dump()));
        return out;
    }
    std::vector<std::string> kinds() const {
        std::vector<std::string> out;
        for (const auto& s : statuses()) out.push_back(s["state"]["kind"]);
        return out;
    }
    // Removes no event: it remembers how many there are, and kinds_since_mark skips that many.
    void clear_events_mark() { mark_ = statuses().size(); }
    std::vector<std::string> kinds_since_mark() const {
        auto all = kinds();
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(mark_, all.size())), all.end()};
    }

    // What the fake client of that instance recorded (null until it has written it).
    nlohmann::json client_record(std::uint32_t instance) const {
        const fs::path p = dir.path() / ("client." + std::to_string(instance) + ".json");
        if (!fs::exists(p)) return nullptr;
        return nlohmann::json::parse(testing::read_file(p));
    }
    // Lets every held fake client exit.
    void release_clients() { testing::write_file(dir.path() / "release-clients", ""); }
    void release_client(std::uint32_t instance) {
        testing::write_file(dir.path() / ("release-clients." + std::to_string(instance)), "");
    }
    std::size_t sessions() const { return app.state->game_sessions->snapshot().size(); }

    // Declaration order matters here: the server is built from the folder's path, and the
    // variables further down take their values from both, so they are constructed last and
    // restored first.
    TempDir dir;
    LoopbackHttp cdn{{.files = dir.path() / "web"}};

private:
    ScopedEnv env_root_, env_manifest_, env_ping_, env_multi_, env_site_, env_record_, env_hold_, env_dovi_, env_lib_;
    std::size_t packs_ = 0;
    std::size_t mark_ = 0;

public:
    std::shared_ptr<platform::CredentialStore> credentials = platform::make_memory_credential_store();
    std::shared_ptr<SettingsStore> store;
    CommandTable commands;
};

}  // namespace velmar::lifecycle_test
