#pragma once
// The page's sign-in commands and the website read proxy, as entries of the command table.

#include "launcher/dispatch/command_table.hpp"

namespace velmar {

void register_auth_commands(CommandTable& table);

}  // namespace velmar
