#pragma once
// The launcher's whole command set. It names every area's commands, so it sits above all of them: the
// desktop and the harness fill their table from it, and no area below includes it.

#include "launcher/dispatch/command_table.hpp"

namespace velmar {

// Every command of the launcher.
void register_all_commands(CommandTable& table);

}  // namespace velmar
