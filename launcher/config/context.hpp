#pragma once
// The application context: the launcher's configuration compiled in (identity, the one window, the page's
// content-security policy, the updater's endpoint and key), the package information, the window icon,
// the resolved access table and the embedded page files. Built once at start on a thread of its own,
// never changed afterwards; every thread reads it without locks.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "launcher/config/access.hpp"
#include "launcher/config/assets.hpp"

namespace velmar::config {

inline constexpr std::string_view kIdentifier = "com.velmar.launcher";
inline constexpr std::string_view kProductName = "Nerith";
inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kMainPage = "index.html";

// The policy of every page, exactly as configured (368 characters).
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; "
    "img-src 'self' data: blob: https: http://localhost:3000 http://localhost http://127.0.0.1; "
    "media-src 'self' https: http://localhost:3000 http://localhost http://127.0.0.1; "
    "style-src 'self' 'unsafe-inline'; "
    "script-src 'self'; "
    "connect-src 'self' ipc: http://ipc.localhost http://localhost:3000 http://localhost http://127.0.0.1; "
    "font-src 'self' data:";

struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string pre;    // pre-release, without "-"
    std::string build;  // build metadata, without "+"
    std::string to_string() const;
};
// "MAJOR.MINOR.PATCH[-pre][+build]" with no leading zeros. Error: "invalid semantic version {}: {}".
Result<SemVer> parse_semver(std::string_view text);

struct WindowConfig {
    std::string label{kMainWindowLabel};
    std::string url{kMainPage};
    std::string title{kProductName};
    int width = 1100, height = 700;          // logical pixels
    int min_width = 900, min_height = 600;
    bool visible = false;                    // the setup hook shows it
    bool decorations = false;                // the page draws its own title bar
    bool shadow = true;
    bool center = false;                     // the setup hook centres it
    bool resizable = true, maximizable = true, minimizable = true, closable = true;
    bool zoom_hotkeys_enabled = false;
};

struct UpdaterSettings {
    bool active = true;
    std::vector<std::string> endpoints;  // build setting VELMAR_UPDATER_ENDPOINT
    std::string pubkey;                  // build setting VELMAR_UPDATER_PUBKEY (152 characters of base64)
};
// The updater's settings of this build.
UpdaterSettings built_in_updater_settings();

struct AppConfig {
    std::string product_name{kProductName};
    std::string version;  // "1.2.0"
    std::string identifier{kIdentifier};
    std::vector<WindowConfig> windows;  // exactly one: "main"
    std::string content_security_policy{kContentSecurityPolicy};
    UpdaterSettings updater;
};

struct PackageInfo {
    std::string name;
    SemVer version;
    std::string authors;
    std::string description;
    std::string package_name;
};

// An RGBA image, 8 bits per channel, rows from the top.
struct Icon {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgba;
};

// The context's answer to one request of the page's scheme.
struct Response {
    std::string key;                  // the asset that answered
    std::string mime;
    std::vector<std::uint8_t> bytes;  // an HTML page carries its policy as a meta element first in head
    std::string policy;               // the policy of an HTML page; empty for other files
};

struct AppContext {
    AppConfig config;
    PackageInfo package;
    std::optional<Icon> app_icon;             // none
    std::optional<Icon> default_window_icon;  // the first image of the program icon: 32 x 32
    std::optional<Icon> tray_icon;            // none: the shell builds the tray from the window icon
    AccessTable access;
    std::unique_ptr<const AssetTable> assets;

    const WindowConfig& main_window() const { return config.windows.front(); }
    // Looks up a request path of velmar://app (fallbacks as AssetTable::lookup); an HTML page comes
    // with fresh nonces and its policy as a meta element. None when nothing answers.
    std::optional<Response> serve(std::string_view request_path) const;
};

// The context from the embedded assets and the window icon; the only check is the version's parse.
Result<AppContext> generate_context(AssetTable assets, std::optional<Icon> default_window_icon);
// The same with the version text given (the built-in one is this build's version).
Result<AppContext> generate_context(AssetTable assets, std::optional<Icon> default_window_icon,
                                    std::string_view version_text);

// Builds the context on a thread of its own with an 8 MiB stack and joins it. Errors:
// "unable to create thread with 8MiB stack: {}" when the thread cannot start, and
// "the generated application context failed during its creation: {}" when the build fails.
// The caller logs the error and ends the process with exit code 101.
inline constexpr std::size_t kContextThreadStack = 8u * 1024u * 1024u;
Result<AppContext> build_context_on_thread(std::function<Result<AppContext>()> context_thread_main);

// The window icon drawn at build time; defined by the velmar_ui_assets library.
std::optional<Icon> embedded_window_icon();

}  // namespace velmar::config
