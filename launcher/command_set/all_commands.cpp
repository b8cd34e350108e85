// The launcher's command set: one registration call per area, each declared in its area's header.
#include "launcher/command_set/all_commands.hpp"

#include "launcher/auth/register.hpp"
#include "launcher/game/commands.hpp"
#include "launcher/general/general_commands.hpp"
#include "launcher/general/settings_commands.hpp"
#include "launcher/updater/commands.hpp"

namespace velmar {

void register_all_commands(CommandTable& table) {
    register_settings_commands(table);
    register_game_commands(table);
    register_lifecycle_commands(table);
    register_auth_commands(table);
    register_updater_commands(table);
    register_general_commands(table);
}

}  // namespace velmar
