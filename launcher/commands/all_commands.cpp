// The launcher's command set: one registration call per area. Add your area's line to both lists.
#include "launcher/commands/all_commands.hpp"

namespace velmar {

void register_settings_commands(CommandTable& table);
void register_auth_commands(CommandTable& table);
void register_updater_commands(CommandTable& table);
void register_general_commands(CommandTable& table);
void register_game_commands(CommandTable& table);
void register_lifecycle_commands(CommandTable& table);

void register_all_commands(CommandTable& table) {
    register_settings_commands(table);
    register_game_commands(table);
    register_lifecycle_commands(table);
    register_auth_commands(table);
    register_updater_commands(table);
    register_general_commands(table);
}

}  // namespace velmar
