#include "launcher/shell/setup.hpp"

#include <QAction>
#include <QApplication>
#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QMouseEvent>
#include <QPixmap>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QWidget>

#include "launcher/auth/refresh.hpp"
#include "launcher/general/settings_commands.hpp"
#include "launcher/dovi/server.hpp"
#include "launcher/runtime/runtime.hpp"
#include "launcher/settings/store.hpp"
#include "launcher/shell/handlers.hpp"
#include "launcher/shell/main_window.hpp"
#include "launcher/shell/shell_app.hpp"
#include "launcher/state/app_state.hpp"
#include "launcher/updater/commands.hpp"

namespace velmar::shell {
namespace {

// Qt's X11 tray icon (an XEmbed widget of its own) reports a left press as a click. The left button's
// press, release and double click on that widget are taken here instead: the release over the icon is
// the click. Other buttons keep Qt's behaviour (the right press opens the menu).
class TrayClickFilter final : public QObject {
public:
    // A child of the tray icon: it goes with it (and out of the application's filters).
    TrayClickFilter(ShellApp& shell, QObject* tray) : QObject(tray), shell_(shell) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        const QEvent::Type type = event->type();
        if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonRelease && type != QEvent::MouseButtonDblClick)
            return false;
        if (!watched->isWidgetType() || !(watched->inherits("QSystemTrayIconSys") ||
                                          watched->objectName() == QLatin1String("QSystemTrayIconSys")))
            return false;
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() != Qt::LeftButton) return false;
        auto* widget = static_cast<QWidget*>(watched);
        using E = TrayIconEvent;
        if (type == QEvent::MouseButtonPress) {
            pressed_ = widget;
            on_tray_icon_event(shell_, {E::Kind::Click, E::Button::Left, E::State::Down});
        } else if (type == QEvent::MouseButtonDblClick) {
            pressed_ = nullptr;  // its release ends the double click, not a click
            on_tray_icon_event(shell_, {E::Kind::DoubleClick, E::Button::Left, E::State::Down});
        } else {
            const bool click = pressed_ == widget && widget->rect().contains(mouse->position().toPoint());
            pressed_ = nullptr;
            if (click) on_tray_icon_event(shell_, {E::Kind::Click, E::Button::Left, E::State::Up});
        }
        return true;
    }

private:
    ShellApp& shell_;
    QPointer<QWidget> pressed_;
};

}  // namespace

Status build_tray(ShellApp& shell) {
    const auto& icon_image = shell.context->default_window_icon;
    if (!icon_image || icon_image->width <= 0 || icon_image->height <= 0 ||
        icon_image->rgba.size() != static_cast<std::size_t>(icon_image->width) * icon_image->height * 4)
        return Error("default icon");
    QImage image(icon_image->rgba.data(), icon_image->width, icon_image->height, icon_image->width * 4,
                 QImage::Format_RGBA8888);
    QIcon icon(QPixmap::fromImage(image.copy()));

    // Neither has a Qt parent: ShellApp::shut_down ends them before the application object.
    auto* menu = new QMenu();
    QAction* open = menu->addAction(QStringLiteral("Ouvrir"));
    open->setObjectName(kTrayOpen);
    QAction* quit = menu->addAction(QStringLiteral("Quitter"));
    quit->setObjectName(kTrayQuit);
    ShellApp* s = &shell;
    QObject::connect(menu, &QMenu::triggered, menu, [s](QAction* a) { on_tray_menu_event(*s, a->objectName().toStdString()); });

    auto* tray = new QSystemTrayIcon(icon);
    tray->setObjectName(QStringLiteral("velmar-tray"));
    tray->setToolTip(product_name());
    tray->setContextMenu(menu);
    QObject::connect(tray, &QSystemTrayIcon::activated, tray, [s](QSystemTrayIcon::ActivationReason reason) {
        TrayIconEvent e;
        switch (reason) {
            // Where the platform reports activation itself (a status notifier host), it does so on the
            // release; the X11 icon's left press never gets here (TrayClickFilter).
            case QSystemTrayIcon::Trigger: e = {TrayIconEvent::Kind::Click, TrayIconEvent::Button::Left, TrayIconEvent::State::Up}; break;
            case QSystemTrayIcon::DoubleClick: e = {TrayIconEvent::Kind::DoubleClick, TrayIconEvent::Button::Left, TrayIconEvent::State::Up}; break;
            case QSystemTrayIcon::MiddleClick: e = {TrayIconEvent::Kind::Click, TrayIconEvent::Button::Middle, TrayIconEvent::State::Up}; break;
            case QSystemTrayIcon::Context: e = {TrayIconEvent::Kind::Click, TrayIconEvent::Button::Right, TrayIconEvent::State::Up}; break;
            default: return;
        }
        on_tray_icon_event(*s, e);
    });
    qApp->installEventFilter(new TrayClickFilter(shell, tray));
    tray->show();
    shell.tray = tray;
    shell.tray_menu = menu;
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
