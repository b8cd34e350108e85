#pragma once
// The desktop layer's own state: the core's application handle, the command table, the configuration,
// the main window (looked up, never assumed), the tray and the page bridges.

#include <functional>
#include <memory>
#include <vector>

#include <QPointer>
#include <QString>

#include "launcher/dispatch/app.hpp"
#include "launcher/dispatch/command_table.hpp"
#include "launcher/config/context.hpp"
#include "launcher/shell/kept_events.hpp"

class QMenu;
class QSystemTrayIcon;
class QWebEngineProfile;

namespace velmar::shell {

class MainWindow;
class HostBridge;
class SingleInstance;

// The product name as the desktop shows it: the application's display name, the tray, notifications.
inline QString product_name() {
    return QString::fromUtf8(config::kProductName.data(), static_cast<qsizetype>(config::kProductName.size()));
}

struct ShellApp {
    App app;
    CommandTable commands;
    std::unique_ptr<config::AppContext> context;
    QWebEngineProfile* profile = nullptr;
    QPointer<MainWindow> main_window;
    // The tray icon and its menu have no Qt parent: shut_down() ends them.
    QSystemTrayIcon* tray = nullptr;
    QMenu* tray_menu = nullptr;
    SingleInstance* single_instance = nullptr;
    std::vector<QPointer<HostBridge>> bridges;
    // The latest state event of each slot, for a page that listens late or is loaded again; and the
    // number of the last event sent.
    KeptEvents state_events;
    std::uint64_t event_sequence = 0;
    // The program file as it was at start: an update replaces the file under this path.
    QString executable;
    // Set by the desktop's restart: the event loop ends, then the program starts again in this process.
    bool restart_requested = false;
    // Replaces the system's answer to whether a tray icon can be seen (tests).
    std::function<bool()> tray_check;
    // Ends the event loop with the exit code (tests replace it).
    std::function<void(int)> request_exit;

    // The window labelled "main", or null.
    MainWindow* window(const std::string& label = "main") const;
    // Ends the pages ahead of the application object, whose end shuts the engine down in order (so the
    // page's storage is written out) before the process leaves.
    void close_pages();
    // Ends every desktop object while the application object still exists, in an order Qt supports: the
    // tray icon (on X11 a widget of its own) and its menu, the single-instance socket, then the pages.
    void shut_down();
    // Whether a tray icon can be seen (a close may hide the window only then).
    bool tray_visible() const;
};

}  // namespace velmar::shell
