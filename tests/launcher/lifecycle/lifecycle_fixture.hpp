#pragma once
// Fixtures of the game lifecycle tests: releases packed with kitpress and served from a folder on
// loopback, an application signed in with a real settings store, and the fake game client.

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "launcher/http/engine.hpp"
#include "launcher/auth/session.hpp"
#include "launcher/command_set/all_commands.hpp"
#include "launcher/dispatch/command_table.hpp"
#include "launcher/game/download_manifest.hpp"
#include "launcher/game/install.hpp"
#include "launcher/platform/credentials.hpp"
#include "launcher/runtime/runtime.hpp"
#include "launcher/settings/store.hpp"
#include "launcher/state/app_state.hpp"
#include "tests/support/auth_fixtures.hpp"
#include "tests/support/foundation_fixtures.hpp"
#include "tests/support/loopback_http.hpp"

namespace velmar::lifecycle_test {

namespace fs = std::filesystem;
using testing::LoopbackHttp;
using testing::ScopedEnv;
using testing::TempDir;

// RFC 8032 test 1 seed and its public key: the test releases' signing key.
inline constexpr const char* kSeedHex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
inline constexpr const char* kPublicHex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

inline std::string source_path(const std::string& rel) { return std::string(VELMAR_SOURCE_DIR) + "/" + rel; }
inline std::string fake_client_source() { return testing::read_file(source_path("tests/launcher/lifecycle/fake_client.py")); }

// A game build: files of the shared tree and of the Windows overlay, by relative path.
struct GameBuild {
    std::map<std::string, std::string> shared, windows;
};

inline GameBuild default_build(const std::string& flavour = "1") {
    GameBuild b;
    b.shared["VavurInvoker.swf"] = "invoker swf " + flavour;
    b.shared["data/level.bin"] = std::string(300 * 1024, static_cast<char>('a' + flavour.size())) + flavour;
    b.shared["ui/menu.txt"] = "menu " + flavour;
    b.windows["Vavur.exe"] = fake_client_source();
    return b;
}

inline void write_tree(const fs::path& dir, const std::map<std::string, std::string>& files) {
    fs::create_directories(dir);
    for (const auto& [rel, bytes] : files) testing::write_file(dir / rel, bytes);
}

// A signed-in application whose live channel installs from a release served on loopback.
class LifecycleApp {
public:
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
        game::set_manifest_public_key_override(std::string(kPublicHex));
        LauncherSettings settings;
        settings.updates.auto_update_game = false;
        store = std::make_shared<SettingsStore>(dir.path() / "settings.json", settings);
        app.state = std::make_shared<AppState>(store);
        app.desktop = desktop;
        app.runtime = &runtime;
        app.http = http::make_engine(runtime);
        auth::set_credential_store(credentials);
        sign_in();
        register_all_commands(commands);
    }
    ~LifecycleApp() {
        release_clients();
        runtime.join();
        game::set_manifest_public_key_override(std::nullopt);
    }

    fs::path root() const { return dir.path() / "game"; }
    // The folder the release server serves.
    fs::path web() const { return dir.path() / "web"; }

    void sign_in() {
        auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
        std::lock_guard lock(app.state->session->mutex);
        app.state->session->value.access_token = "launcher-access";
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
        const fs::path work = dir.path() / ("pack-" + version + "-" + std::to_string(packs_++));
        write_tree(work / "shared", build.shared);
        write_tree(work / "windows", build.windows);
        write_tree(work / "macos", {{"Contents/Info.plist", "plist"}});
        testing::write_file(work / "key", kSeedHex);
        const std::string cmd = "'" + std::string(VELMAR_BINARY_DIR) + "/bin/kitpress' --shared '" +
                                (work / "shared").string() + "' --windows-overlay '" + (work / "windows").string() +
                                "' --macos-overlay '" + (work / "macos").string() + "' --output '" +
                                (work / "out").string() + "' --version '" + version + "' --chunk-store-base '" +
                                cdn.base() + "/store/' --sign-key '" + (work / "key").string() + "' >/dev/null";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        fs::copy(work / "out" / "store", web() / "store",
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        const fs::path manifest = work / "out" / ("manifest-" + version + ".json");
        fs::copy_file(manifest, web() / "manifest-latest.json", fs::copy_options::overwrite_existing);
        fs::copy_file(manifest.string() + ".sig", web() / "manifest-latest.json.sig",
                      fs::copy_options::overwrite_existing);
    }
    void unpublish() { fs::remove(web() / "manifest-latest.json"); }

    void install() {
        auto r = run(game::run_install(app, game::Channel::Live));
        ASSERT_TRUE(r.ok()) << r.error().full();
    }

    template <class T>
    T run(asio::awaitable<T> task) {
        return asio::co_spawn(runtime.executor(), std::move(task), asio::use_future).get();
    }

    // One page command through the command table, answered when its body has finished.
    CommandResult invoke(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
        auto promise = std::make_shared<std::promise<CommandResult>>();
        auto answer = promise->get_future();
        bool found = commands.invoke(app, name, CommandPayload::from_json(std::move(args)),
                                     [promise](CommandResult r) { promise->set_value(std::move(r)); });
        if (!found) return CommandResult(Error("no such command " + name));
        return answer.get();
    }

    std::vector<nlohmann::json> statuses() const {
        std::vector<nlohmann::json> out;
        for (const auto& e : desktop->events())
            if (e.name == "game://status") out.push_back(nlohmann::json::parse(e.payload.dump()));
        return out;
    }
    std::vector<std::string> kinds() const {
        std::vector<std::string> out;
        for (const auto& s : statuses()) out.push_back(s["state"]["kind"]);
        return out;
    }
    void clear_events_mark() { mark_ = statuses().size(); }
    std::vector<std::string> kinds_since_mark() const {
        auto all = kinds();
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(mark_, all.size())), all.end()};
    }

    // Waits until pred() holds; false after the time.
    template <class Pred>
    static bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (pred()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return pred();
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

    TempDir dir;
    LoopbackHttp cdn{{.files = dir.path() / "web"}};

private:
    ScopedEnv env_root_, env_manifest_, env_ping_, env_multi_, env_site_, env_record_, env_hold_, env_dovi_, env_lib_;
    std::size_t packs_ = 0;
    std::size_t mark_ = 0;

public:
    std::shared_ptr<harness::RecordingDesktop> desktop = std::make_shared<harness::RecordingDesktop>();
    std::shared_ptr<platform::CredentialStore> credentials = platform::make_memory_credential_store();
    std::shared_ptr<SettingsStore> store;
    Runtime runtime{4, 8};
    App app;
    CommandTable commands;
};

}  // namespace velmar::lifecycle_test
