#pragma once
// The window behaviour for the whole run: the main window's close request, the tray menu, the tray
// icon and a second start of the launcher.

#include <string>
#include <string_view>
#include <vector>

namespace velmar::shell {

struct ShellApp;

// A close request of the main window: true lets it go ahead (the application then exits, having no
// other window); false when minimizeToTray is on and a tray icon can bring the window back, after
// hiding the window. Read from the current settings at each close.
bool on_main_window_event(ShellApp& shell);

inline constexpr char kTrayOpen[] = "tray-open";
inline constexpr char kTrayQuit[] = "tray-quit";

// "tray-open": show, unminimize, focus; "tray-quit": exit with 0; any other id: nothing.
void on_tray_menu_event(ShellApp& shell, std::string_view id);

struct TrayIconEvent {
    enum class Kind { Click, DoubleClick, Enter, Move, Leave };
    enum class Button { Left, Right, Middle };
    enum class State { Up, Down };
    Kind kind = Kind::Click;
    Button button = Button::Left;
    State state = State::Up;
};

// A left click released: show, unminimize, focus; anything else: nothing.
void on_tray_icon_event(ShellApp& shell, const TrayIconEvent& event);

// A second start: show, focus, unminimize; its arguments and folder are ignored.
void on_second_instance(ShellApp& shell, const std::vector<std::string>& args, const std::string& cwd);

}  // namespace velmar::shell
