#pragma once
// The application handle every command and background task receives: the shared state, the runtime,
// the HTTP engine, the desktop layer and the services the areas share. The core reaches the desktop only
// through the Desktop interface, so the whole launcher runs headless (the harness records every call).

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "launcher/platform/disk_space.hpp"
#include "launcher/platform/game_clients.hpp"

namespace velmar {

class AppState;
class Runtime;
namespace platform {
class LaunchAtLogin;
}
namespace http {
class Engine;
}
namespace auth {
class AuthServices;
}
namespace updater {
struct UpdaterConfig;
}

class Desktop {
public:
    virtual ~Desktop() = default;

    // Sends an event to every window of the page ("game://status", "auth:ready", ...). The payload keeps
    // its key order (a plain nlohmann::json converts, with its keys in byte order).
    virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;

    // Main window; every operation skips silently when there is no window.
    virtual void window_show() = 0;
    virtual void window_hide() = 0;
    virtual void window_unminimize() = 0;
    virtual void window_focus() = 0;
    virtual void window_set_size(int width, int height) = 0;
    virtual void window_center() = 0;

    // Opens a URL in the system browser, or a folder in the file browser.
    virtual Status open_url(const std::string& url) = 0;
    virtual Status open_path(const std::filesystem::path& path) = 0;

    virtual void notify(const std::string& title, const std::string& body) = 0;

    // Ends the process with the code / restarts the launcher (after a self-update).
    virtual void exit(int code) = 0;
    virtual void restart() = 0;
};

// What the areas keep for the whole launcher, each named after the area that owns it. A copy of the App
// shares them; a test makes its own, and the desktop program and the harness wire theirs.
struct Services {
    // platform/: free space of a folder's volume; empty: the volume's own count.
    platform::FreeSpaceProbe free_space;
    // platform/: the game clients the launcher started (game/ adds and removes them; the game-client
    // server of dovi/ serves only them and what they start).
    std::shared_ptr<platform::GameClients> game_clients = std::make_shared<platform::GameClients>();
    // auth/: the refresh token's store, the sign-in attempt and the refresh lock (launcher/auth/services.hpp).
    std::shared_ptr<auth::AuthServices> auth;
    // game/: the public key release manifests are checked with, as 64 hex digits (a test release's);
    // none: the key built in.
    std::optional<std::string> manifest_public_key;
    // updater/: the endpoints, key and trust of launcher updates; null: the configuration built in.
    std::shared_ptr<const updater::UpdaterConfig> updater;
};

struct App {
    std::shared_ptr<AppState> state;
    std::shared_ptr<Desktop> desktop;
    Runtime* runtime = nullptr;
    // The one HTTP engine: every transfer of the launcher goes through it.
    std::shared_ptr<http::Engine> http;
    // The desktop's launch-at-login service; none in a core without one (its effects are skipped).
    std::shared_ptr<platform::LaunchAtLogin> launch_at_login;
    Services services;
};

}  // namespace velmar
