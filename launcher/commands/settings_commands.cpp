// settings_get, settings_save, settings_reset and web_base_url.
#include "launcher/commands/command_table.hpp"

namespace velmar {

void register_settings_commands(CommandTable&) {}

}  // namespace velmar
