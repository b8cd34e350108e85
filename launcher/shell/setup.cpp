#include "launcher/shell/setup.hpp"

#include <QAction>
#include <QApplication>
#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>

#include "launcher/auth/refresh.hpp"
#include "launcher/dovi/server.hpp"
#include "launcher/runtime/runtime.hpp"
#include "launcher/settings/store.hpp"
#include "launcher/shell/handlers.hpp"
#include "launcher/shell/main_window.hpp"
#include "launcher/shell/shell_app.hpp"
#include "launcher/state/app_state.hpp"
#include "launcher/updater/commands.hpp"

namespace velmar::shell {

Status build_tray(ShellApp& shell) {
    const auto& icon_image = shell.context->default_window_icon;
    if (!icon_image || icon_image->width <= 0 || icon_image->height <= 0 ||
        icon_image->rgba.size() != static_cast<std::size_t>(icon_image->width) * icon_image->height * 4)
        return Error("default icon");
    QImage image(icon_image->rgba.data(), icon_image->width, icon_image->height, icon_image->width * 4,
                 QImage::Format_RGBA8888);
    QIcon icon(QPixmap::fromImage(image.copy()));

    auto* menu = new QMenu();
    QAction* open = menu->addAction(QStringLiteral("Ouvrir"));
    open->setObjectName(kTrayOpen);
    QAction* quit = menu->addAction(QStringLiteral("Quitter"));
    quit->setObjectName(kTrayQuit);
    ShellApp* s = &shell;
    QObject::connect(menu, &QMenu::triggered, menu, [s](QAction* a) { on_tray_menu_event(*s, a->objectName().toStdString()); });

    auto* tray = new QSystemTrayIcon(icon, qApp);
    tray->setObjectName(QStringLiteral("velmar-tray"));
    tray->setToolTip(QStringLiteral("Nerith"));
    tray->setContextMenu(menu);
    QObject::connect(tray, &QSystemTrayIcon::activated, tray, [s](QSystemTrayIcon::ActivationReason reason) {
        TrayIconEvent e;
        switch (reason) {
            case QSystemTrayIcon::Trigger: e = {TrayIconEvent::Kind::Click, TrayIconEvent::Button::Left, TrayIconEvent::State::Up}; break;
            case QSystemTrayIcon::DoubleClick: e = {TrayIconEvent::Kind::DoubleClick, TrayIconEvent::Button::Left, TrayIconEvent::State::Up}; break;
            case QSystemTrayIcon::MiddleClick: e = {TrayIconEvent::Kind::Click, TrayIconEvent::Button::Middle, TrayIconEvent::State::Up}; break;
            case QSystemTrayIcon::Context: e = {TrayIconEvent::Kind::Click, TrayIconEvent::Button::Right, TrayIconEvent::State::Up}; break;
            default: return;
        }
        on_tray_icon_event(*s, e);
    });
    tray->show();
    shell.tray = tray;
    return {};
}

Status setup_app(ShellApp& shell) {
    App& app = shell.app;
    LauncherSettings snapshot = settings_snapshot(*app.state->settings);
    apply_system_settings(app, snapshot);

    if (Status tray = build_tray(shell); !tray) return tray;

    if (MainWindow* w = shell.window()) {
        w->setWindowFlag(Qt::FramelessWindowHint, true);  // decorations off; the shadow is the system's
        const config::WindowConfig& entry = shell.context->main_window();
        w->resize(entry.width, entry.height);
        w->center_on_screen();
        w->install_close_handler();
    }
    updater::start_update_check_loop(app);
    app.runtime->spawn(dovi::start_dovi_server(app));
    if (MainWindow* w = shell.window()) w->show();
    app.runtime->spawn(auth::restore_session_on_boot(app));
    app.runtime->spawn(auth::background_token_refresh(app));
    return {};
}

}  // namespace velmar::shell
