// settings_get, settings_save, settings_reset and web_base_url: event-loop commands doing local work.
#include "launcher/commands/command_table.hpp"
#include "launcher/http/client.hpp"
#include "launcher/logging/log.hpp"
#include "launcher/settings/store.hpp"
#include "launcher/state/app_state.hpp"

namespace velmar {
namespace {

constexpr std::string_view kModule = "velmar_launcher_lib::commands";

// Save, then put the stored document into force: environment, system effects, event. The reply and
// every effect use the snapshot taken after the save, so they agree with what was stored.
CommandResult save_and_apply(App& app, LauncherSettings next, std::string_view log_message) {
    auto& store = *app.state->settings;
    if (auto s = save_settings(store, std::move(next)); !s.ok()) return std::move(s).error();
    LauncherSettings now = settings_snapshot(store);
    export_settings_env(now);
    apply_system_settings(app, now);
    emit_settings_changed(app, now);
    log::info(kModule, log_message, {{"target", "settings"}});
    return settings_to_ordered_json(now);
}

CommandResult settings_get(App& app, const CommandArgs&) {
    return settings_to_ordered_json(settings_snapshot(*app.state->settings));
}

CommandResult settings_save(App& app, const CommandArgs& args) {
    auto next = args.required_record<LauncherSettings>("next", [](const nlohmann::json& v) { return settings_from_json(v); });
    if (!next.ok()) return std::move(next).error();
    return save_and_apply(app, std::move(*next), "settings saved");
}

CommandResult settings_reset(App& app, const CommandArgs&) {
    return save_and_apply(app, default_settings(), "settings reset to defaults");
}

CommandResult web_base_url(App&, const CommandArgs&) { return CommandValue(http::website_base()); }

}  // namespace

void register_settings_commands(CommandTable& table) {
    table.add_sync("settings_get", settings_get);
    table.add_sync("settings_save", settings_save);
    table.add_sync("settings_reset", settings_reset);
    table.add_sync("web_base_url", web_base_url);
}

}  // namespace velmar
