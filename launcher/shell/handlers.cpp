/*
 * Decides what a close request, the tray and a second start do to the main window. A close becomes
 * a hide only when the setting asks for it and a tray icon is visible; the tray's open entry, a
 * left click on its icon and a second start share one helper that brings the window back. Quitting
 * goes through the shell's request_exit callback, when one is set.
 */
#include "launcher/shell/handlers.hpp"

#include "launcher/logging/log.hpp"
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

const char* kind_name(TrayIconEvent::Kind k) {
    switch (k) {
        case TrayIconEvent::Kind::Click: return "click";
        case TrayIconEvent::Kind::DoubleClick: return "double-click";
        case TrayIconEvent::Kind::Enter: return "enter";
        case TrayIconEvent::Kind::Move: return "move";
        case TrayIconEvent::Kind::Leave: return "leave";
    }
    // Reached only by a value outside the enumeration. The switch has no default, so a compiler
    // can warn when a new enumerator has no name here.
    return "?";
}

const char* button_name(TrayIconEvent::Button b) {
    switch (b) {
        case TrayIconEvent::Button::Left: return "left";
        case TrayIconEvent::Button::Right: return "right";
        case TrayIconEvent::Button::Middle: return "middle";
    }
    return "?";
}

}  // namespace

bool on_main_window_event(ShellApp& shell) {
    // A shell without state or settings counts as not minimizing, so its close goes ahead.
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
    log::debug("velmar_launcher_lib::shell", "tray icon event",
               log::target_fields("shell", {{"kind", kind_name(event.kind)},
                                            {"button", button_name(event.button)},
                                            {"state", event.state == TrayIconEvent::State::Up ? "up" : "down"}}));
    // Only the release counts, so a click reported as Down and then Up brings the window back
    // once.
    if (event.kind == TrayIconEvent::Kind::Click && event.button == TrayIconEvent::Button::Left &&
        event.state == TrayIconEvent::State::Up)
        show_unminimize_focus(shell);
}

void on_second_instance(ShellApp& shell, const std::vector<std::string>&, const std::string&) { bring_back(shell, true); }

}  // namespace velmar::shell
