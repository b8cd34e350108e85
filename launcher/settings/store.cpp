#include "launcher/settings/store.hpp"

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "common/file_io.hpp"
#include "common/json_read.hpp"
#include "common/text.hpp"
#include "launcher/logging/log.hpp"
#include "launcher/platform/environment.hpp"
#include "launcher/platform/folders.hpp"

namespace velmar {
namespace {

constexpr std::string_view kModule = "velmar_launcher_lib::settings";
constexpr std::size_t kMaxDepth = 128;

log::Fields fields(log::Fields extra = log::Fields::object()) {
    return log::target_fields("settings", std::move(extra));
}

// Exports into the launcher's own table, never the process environment: readers on other threads
// would race a setenv. Nothing is ever removed: without a value the variable keeps what it had.
void export_value(const char* name, const std::optional<std::string>& wanted) {
    if (!wanted) return;
    if (wanted->find('\0') != std::string::npos) {
        log::warn(kModule, "environment export skipped — value holds a NUL character", fields({{"variable", name}}));
        return;
    }
    platform::env_set(name, *wanted);
}

}  // namespace

Result<std::filesystem::path> settings_path(std::string_view folder_name) {
    std::filesystem::path base;
    if (auto roaming = platform::roaming_data_dir(); roaming.ok()) base = *roaming;
    else base = VELMAR_TRY(platform::private_temp_dir());
    auto dir = base / std::string(folder_name);
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);  // a failure shows at the next save
    return dir / "launcher-settings.json";
}

std::filesystem::path settings_temp_path(const std::filesystem::path& path) {
    auto temp = path;
    temp.replace_extension("json.tmp");
    return temp;
}

Result<nlohmann::json> parse_settings_text(std::string_view text) {
    if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") return Error("expected value at line 1 column 1");
    auto read = read_json(text, kMaxDepth);
    if (read.ok()) return std::move(*read.value);
    auto [line, col] = text_line_column(text, read.error.offset);
    if (read.error.too_deep) return Error(fmt::format("recursion limit exceeded at line {} column {}", line, col + 1));
    // Syntax errors name their place already; others (a number too large for a double) do not.
    if (read.error.names_place) return Error(read.error.message);
    return Error(fmt::format("{} at line {} column {}", read.error.message, line, col));
}

void merge_json(nlohmann::json& base, nlohmann::json overlay) {
    if (base.is_object() && overlay.is_object()) {
        for (auto it = overlay.begin(); it != overlay.end(); ++it) {
            auto found = base.find(it.key());
            if (found != base.end()) merge_json(*found, std::move(it.value()));
            else base[it.key()] = std::move(it.value());
        }
        return;
    }
    base = std::move(overlay);
}

std::shared_ptr<SettingsStore> load_settings(std::filesystem::path path) {
    auto defaults = default_settings();
    auto store_with = [&](LauncherSettings s) { return std::make_shared<SettingsStore>(std::move(path), std::move(s)); };

    std::string text;
    // Read through a link at the name, unlike the window state: the folder is the user's own (the
    // roaming folder, or the private one of the temporary folder), so only the user can have put one
    // there, and keeping the settings elsewhere behind a link is a user's plausible choice. Nothing is
    // written through it: a save renames a fresh file over the name.
    int read_error = read_file(path, text);
    if (read_error == ENOENT) {
        log::info(kModule, "no settings file — starting from defaults", fields());
        return store_with(defaults);
    }
    if (read_error) {
        log::warn(kModule, "settings read failed — falling back to defaults",
                  fields({{"error", os_error_text(read_error)}}));
        return store_with(defaults);
    }
    if (!is_valid_utf8(text)) {
        log::warn(kModule, "settings read failed — falling back to defaults",
                  fields({{"error", "stream did not contain valid UTF-8"}}));
        return store_with(defaults);
    }
    auto parsed = parse_settings_text(text);
    if (!parsed.ok()) {
        log::warn(kModule, "settings JSON parse failed — falling back to defaults",
                  fields({{"error", parsed.error().message()}}));
        return store_with(defaults);
    }
    nlohmann::json merged = settings_to_json(defaults);
    merge_json(merged, std::move(*parsed));
    Result<LauncherSettings> decoded = Error("");
    try {
        decoded = settings_from_json(merged);
    } catch (const std::exception& e) {
        // The decoder reports mismatches as values; anything thrown still must not stop the start.
        decoded = Error(e.what());
    }
    if (!decoded.ok()) {
        log::warn(kModule, "settings JSON malformed — falling back to defaults",
                  fields({{"error", decoded.error().message()}}));
        return store_with(defaults);
    }
    return store_with(std::move(*decoded));
}

std::shared_ptr<SettingsStore> load_settings(Result<std::filesystem::path> path) {
    if (path.ok()) return load_settings(std::move(*path));
    log::warn(kModule, "settings read failed — falling back to defaults", fields({{"error", path.error().full()}}));
    return std::make_shared<SettingsStore>(std::move(path).error(), default_settings());
}

Status save_settings(SettingsStore& store, LauncherSettings next) {
    next.schema_version = 1;
    const std::string text = serialize_settings_pretty(next);
    if (store.no_file()) return *store.no_file();
    const auto& path = store.path();
    if (auto s = create_dirs(path.parent_path()); !s.ok()) return s;
    // A failed save leaves no temporary behind.
    if (auto s = write_replace(settings_temp_path(path), path, text, true); !s.ok()) return s;
    store.replace(std::move(next));
    return {};
}

LauncherSettings settings_snapshot(const SettingsStore& store) { return store.snapshot(); }

void export_settings_env(const LauncherSettings& settings) {
    export_value("VELMAR_MULTI_INSTANCE",
                   settings.game.multi_instance ? std::optional<std::string>("1") : std::nullopt);
    std::optional<std::string> dir;
    if (settings.game.install_location) {
        const auto trimmed = trim_unicode_space(*settings.game.install_location);
        if (!trimmed.empty()) dir = std::string(trimmed);
    }
    export_value("VELMAR_GAME_INSTALL_DIR", dir);
}

namespace detail {
void forget_inherited_env() { platform::detail::clear_env_table(); }
}  // namespace detail

}  // namespace velmar
