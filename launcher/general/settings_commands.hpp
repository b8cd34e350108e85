#pragma once
// What a saved settings document changes outside the store: the page's event and the system effects.
// The settings commands apply them after each save; the desktop applies the system effects at start-up.

#include "launcher/dispatch/app.hpp"
#include "launcher/dispatch/command_table.hpp"
#include "launcher/settings/settings.hpp"

namespace velmar {

// "launcher://settings-changed" with the whole document; a failure to emit is ignored.
void emit_settings_changed(App& app, const LauncherSettings& settings);

// Launch at login (when it differs from startWithSystem), then the game's language file in the live
// install root. Failures are logged, never returned.
void apply_system_settings(App& app, const LauncherSettings& settings);

// The settings commands (read, save, reset), as entries of the command table.
void register_settings_commands(CommandTable& table);

}  // namespace velmar
