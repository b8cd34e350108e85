#pragma once
// The self-update's link to the application: its context built from the application handle, the
// checker started by the setup hook, and the page's three update commands.

#include "launcher/dispatch/app.hpp"
#include "launcher/updater/flow.hpp"

namespace velmar {
class CommandTable;
}

namespace velmar::updater {

// The record of the state, the desktop, the configured updater, the website's minimum-version query
// and the runtime's pools.
UpdaterContext make_updater_context(App& app);

// Starts the boot check and the periodic checker as a task of their own; returns at once.
void start_update_check_loop(App& app);

}  // namespace velmar::updater

namespace velmar {
// updater_status (event loop), updater_check and updater_install_now (tasks).
void register_updater_commands(CommandTable& table);
}  // namespace velmar
