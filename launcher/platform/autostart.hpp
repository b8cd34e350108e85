#pragma once
// Launch at login. On Linux an XDG autostart entry ($XDG_CONFIG_HOME/autostart/<id>.desktop,
// else ~/.config/autostart); tests use a temporary XDG_CONFIG_HOME or a fake of the interface.

#include <filesystem>
#include <memory>
#include <string>

#include "common/error.hpp"

namespace velmar::platform {

class LaunchAtLogin {
public:
    virtual ~LaunchAtLogin() = default;
    virtual Result<bool> is_enabled() = 0;
    virtual Status enable() = 0;
    virtual Status disable() = 0;
};

// The XDG entry for the application id, starting exec (the running program when empty).
std::unique_ptr<LaunchAtLogin> make_xdg_autostart(std::string app_id, std::string display_name,
                                                  std::filesystem::path exec = {});

// Folder of the autostart entries: $XDG_CONFIG_HOME/autostart, else $HOME/.config/autostart.
Result<std::filesystem::path> autostart_dir();

}  // namespace velmar::platform
