#pragma once
// The page's game commands, as entries of the command table: the install, and the lifecycle around it
// (status, verification, removal, install folder and PLAY).

#include "launcher/dispatch/command_table.hpp"

namespace velmar {

void register_game_commands(CommandTable& table);
void register_lifecycle_commands(CommandTable& table);

}  // namespace velmar
