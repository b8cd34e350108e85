#include "launcher/shell/shell_app.hpp"

#include <QSystemTrayIcon>

#include "launcher/shell/main_window.hpp"

namespace velmar::shell {
namespace {
ShellApp* g_shell = nullptr;
}

MainWindow* ShellApp::window(const std::string& label) const {
    if (main_window && main_window->label().toStdString() == label) return main_window.data();
    return nullptr;
}

bool ShellApp::tray_visible() const {
    if (tray_check) return tray_check();
    return tray && tray->isVisible() && QSystemTrayIcon::isSystemTrayAvailable();
}

void ShellApp::close_pages() {
    bridges.clear();
    // The profile goes with the application object (its parent), after its pages.
    delete main_window.data();
}

ShellApp* current_shell() { return g_shell; }
void set_current_shell(ShellApp* shell) { g_shell = shell; }

}  // namespace velmar::shell
