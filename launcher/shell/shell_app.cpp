/*
 * Looks up the main window by label, judges whether the tray can be seen, and tears the desktop
 * down: shut_down ends the tray and the instance socket, then the pages through close_pages.
 */
#include "launcher/shell/shell_app.hpp"

#include <QMenu>
#include <QSystemTrayIcon>

#include "launcher/shell/main_window.hpp"
#include "launcher/shell/single_instance.hpp"

namespace velmar::shell {

MainWindow* ShellApp::window(const std::string& label) const {
    if (main_window && main_window->label().toStdString() == label) return main_window.data();
    return nullptr;
}

bool ShellApp::tray_visible() const {
    if (tray_check) return tray_check();
    return tray && tray->isVisible() && QSystemTrayIcon::isSystemTrayAvailable();
}

void ShellApp::close_pages() {
    // Drops only the QPointers; no bridge is deleted here.
    bridges.clear();
    // The profile goes with the application object (its parent), after its pages.
    delete main_window.data();
}

void ShellApp::shut_down() {
    if (tray) tray->hide();
    delete tray;
    // Nulled so that a second call finds nothing left to delete.
    tray = nullptr;
    delete tray_menu;
    tray_menu = nullptr;
    if (single_instance) single_instance->close();
    close_pages();
}

}  // namespace velmar::shell
