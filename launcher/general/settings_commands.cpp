// settings_get, settings_save, settings_reset and web_base_url: event-loop commands doing local work.
#include "launcher/general/settings_commands.hpp"

#include "launcher/dispatch/command_table.hpp"
#include "launcher/game/paths.hpp"
#include "launcher/http/client.hpp"
#include "launcher/logging/log.hpp"
#include "launcher/platform/autostart.hpp"
#include "launcher/settings/game_client_config.hpp"
#include "launcher/settings/store.hpp"
#include "launcher/state/app_state.hpp"

namespace velmar {
namespace {

constexpr std::string_view kModule = "velmar_launcher_lib::commands";
// The system effects log as the settings do.
constexpr std::string_view kSettingsModule = "velmar_launcher_lib::settings";

log::Fields settings_fields(log::Fields extra) { return log::target_fields("settings", std::move(extra)); }

// Save, then put the stored document into force: environment, system effects, event. The reply and
// every effect use the snapshot taken after the save, so they agree with what was stored.
CommandResult save_and_apply(App& app, LauncherSettings next, std::string_view log_message) {
    auto& store = *app.state->settings;
    // A failed save returns here, before the environment, the system effects or the event are
    // touched, so what was in force stays in force.
    if (auto s = save_settings(store, std::move(next)); !s.ok()) return std::move(s).error();
    LauncherSettings now = settings_snapshot(store);
    export_settings_env(now);
    // Returns nothing to check: a failed autostart or language file only reaches the log, and the
    // command still answers with the stored document.
    apply_system_settings(app, now);
    emit_settings_changed(app, now);
    log::info(kModule, log_message, {{"target", "settings"}});
    return settings_to_ordered_json(now);
}

CommandResult settings_get(App& app, const CommandArgs&) {
    return settings_to_ordered_json(settings_snapshot(*app.state->settings));
}

CommandResult settings_save(App& app, const CommandArgs& args) {
    // The converter turns the "next" argument into a whole settings document. A missing or
    // unreadable one ends the command before the store is touched.
    auto next = args.required_record<LauncherSettings>("next", [](const nlohmann::json& v) { return settings_from_json(v); });
    if (!next.ok()) return std::move(next).error();
    return save_and_apply(app, std::move(*next), "settings saved");
}

CommandResult settings_reset(App& app, const CommandArgs&) {
    // Takes the same path as a save, so the defaults are stored, applied and announced to the page
    // too.
    return save_and_apply(app, default_settings(), "settings reset to defaults");
}

CommandResult web_base_url(App&, const CommandArgs&) { return CommandValue(http::website_base()); }

}  // namespace

void emit_settings_changed(App& app, const LauncherSettings& settings) {
    // Without a desktop there is no page to tell; the save and its reply do not depend on it.
    if (!app.desktop) return;
    try {
        app.desktop->emit("launcher://settings-changed", settings_to_ordered_json(settings));
    } catch (...) {
        // an event that cannot be delivered is dropped
    }
}

void apply_system_settings(App& app, const LauncherSettings& settings) {
    if (app.launch_at_login) {
        auto enabled = app.launch_at_login->is_enabled();
        // A state that cannot be read counts as off: with start_with_system true enable() is then
        // called, with false nothing is done.
        bool now = enabled.ok() && *enabled;
        const bool want = settings.general.start_with_system;
        // Only a difference reaches the system, so a save that changes just the language leaves
        // the autostart entry alone.
        if (now != want) {
            Status s = want ? app.launch_at_login->enable() : app.launch_at_login->disable();
            if (s.ok()) log::info(kSettingsModule, "autostart updated", settings_fields({{"start_with_system", want}}));
            else log::warn(kSettingsModule, "autostart update failed", settings_fields({{"error", s.error().full()}}));
        }
    }
    // Runs whatever became of the autostart step above, since the two effects do not depend on
    // each other.
    auto root = game::install_root(game::Channel::Live);
    if (!root.ok()) {
        // Shares its message with the failed write below; the error field tells the two apart.
        log::warn(kSettingsModule, "config-custom.xml write failed", settings_fields({{"error", root.error().full()}}));
        return;
    }
    // Written on every call, with no comparison against the old language, unlike the autostart
    // entry.
    if (auto s = write_game_client_config(*root, settings.general.language); !s.ok())
        log::warn(kSettingsModule, "config-custom.xml write failed", settings_fields({{"error", s.error().full()}}));
}

// The strings are the names that callers invoke, so renaming one breaks its callers even though
// this code still compiles.
void register_settings_commands(CommandTable& table) {
    table.add_sync("settings_get", settings_get);
    table.add_sync("settings_save", settings_save);
    table.add_sync("settings_reset", settings_reset);
    table.add_sync("web_base_url", web_base_url);
}

}  // namespace velmar
