#pragma once
// The general commands, as entries of the command table: about data, the log viewer and the connection test.

#include "launcher/dispatch/command_table.hpp"

namespace velmar {

void register_general_commands(CommandTable& table);

}  // namespace velmar
