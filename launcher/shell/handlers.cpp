#include "launcher/shell/handlers.hpp"

#include "launcher/settings/store.hpp"
#include "launcher/shell/main_window.hpp"
#include "launcher/shell/shell_app.hpp"
#include "launcher/state/app_state.hpp"

namespace velmar::shell {
namespace {

// Show, then unminimize and focus in the order asked (the tray and a second start differ).
void bring_back(ShellApp& shell, bool focus_before_unminimize) {
    MainWindow* w = shell.window();
    if (!w) return;
    w->show();
    if (!focus_before_unminimize) w->unminimize();
    w->raise();
    w->activateWindow();
    if (focus_before_unminimize) w->unminimize();
}

void show_unminimize_focus(ShellApp& shell) { bring_back(shell, false); }

}  // namespace

bool on_main_window_event(ShellApp& shell) {
    const bool to_tray = shell.app.state && shell.app.state->settings &&
                         settings_snapshot(*shell.app.state->settings).general.minimize_to_tray;
    // Without a visible tray icon nothing could bring a hidden window back: the close goes ahead.
    if (!to_tray || !shell.tray_visible()) return true;
    if (MainWindow* w = shell.window()) w->hide();
    return false;
}

void on_tray_menu_event(ShellApp& shell, std::string_view id) {
    if (id == kTrayOpen) {
        show_unminimize_focus(shell);
    } else if (id == kTrayQuit) {
        if (shell.request_exit) shell.request_exit(0);
    }
}

void on_tray_icon_event(ShellApp& shell, const TrayIconEvent& event) {
    if (event.kind == TrayIconEvent::Kind::Click && event.button == TrayIconEvent::Button::Left &&
        event.state == TrayIconEvent::State::Up)
        show_unminimize_focus(shell);
}

void on_second_instance(ShellApp& shell, const std::vector<std::string>&, const std::string&) { bring_back(shell, true); }

}  // namespace velmar::shell
