/*
 * Carries out what the launcher asks of the desktop: moving its window, opening addresses and
 * files, showing notifications and dialogs, sending events to the pages, and ending or restarting
 * the process. QtDesktop's window, event, notification and exit calls may come from another
 * thread; they pass through on_main, which runs them on the thread that owns context_, where the
 * window and the bridges are used. Opening goes through a chain that picks a program, starts it
 * and reaps it later from the event loop. The two ways of leaving the process both run the stored
 * flush first, because neither returns to normal cleanup when it succeeds.
 */
#include "launcher/shell/desktop_ops.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDesktopServices>
#include <QFileDialog>
#include <QGuiApplication>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QThread>
#include <QUrl>

#include "launcher/logging/log.hpp"
#include "launcher/logging/plain_copy.hpp"
#include "launcher/platform/process.hpp"
#include "launcher/settings/settings.hpp"
#include "launcher/shell/host_bridge.hpp"
#include "launcher/shell/main_window.hpp"
#include "launcher/shell/shell_app.hpp"
#include "launcher/shell/single_instance.hpp"

namespace velmar::shell {
namespace {

constexpr char kModule[] = "velmar_launcher_lib::shell";

// The slot is a function-local static, so it is built at first use and does not depend on the
// order in which global objects are initialised.
std::function<void()>& before_exit_slot() {
    static std::function<void()> slot;
    return slot;
}

// The desktop as the toolkit names it: XDG_CURRENT_DESKTOP in capitals, else the older session hints.
QByteArray desktop_environment() {
    const QByteArray current = qgetenv("XDG_CURRENT_DESKTOP");
    if (!current.isEmpty()) return current.toUpper();
    if (!qEnvironmentVariableIsEmpty("KDE_FULL_SESSION")) return "KDE";
    if (!qEnvironmentVariableIsEmpty("GNOME_DESKTOP_SESSION_ID")) return "GNOME";
    // DESKTOP_SESSION may hold a plain name or the path of a session file:
    // "/usr/share/xsessions/gnome.desktop" loses its folders, then the 8 characters of ".desktop",
    // and "gnome" gives "GNOME".
    QByteArray session = qgetenv("DESKTOP_SESSION");
    if (const auto slash = session.lastIndexOf('/'); slash != -1) session = session.mid(slash + 1);
    if (session.endsWith(".desktop")) session.chop(8);
    if (session == "gnome") return "GNOME";
    if (session == "kde") return "KDE";
    return "UNKNOWN";
}

// The opener's child is waited for once it ends, from the event loop: no zombie is left and no thread
// waits for a browser that runs for hours.
void reap_when_ended(platform::ChildProcess child) {
    // Shared ownership lets the copyable closures below hold the child; it lives until the last of
    // them is gone, so wait() has a valid object on either route.
    auto owned = std::make_shared<platform::ChildProcess>(std::move(child));
    const int ended = platform::open_exit_descriptor(*owned);
    // Without a descriptor to watch, or without an application to own the notifier, a detached
    // thread does the waiting instead. A descriptor that was opened is closed here, since nothing
    // else would.
    if (ended < 0 || !QCoreApplication::instance()) {
        if (ended >= 0) ::close(ended);
        std::thread([owned] { (void)owned->wait(); }).detach();
        return;
    }
    auto* notifier = new QSocketNotifier(ended, QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [notifier, owned, ended] {
        // The descriptor stays readable after the child ends, so the notifier is switched off
        // first or it would fire again. That also stops it watching before the descriptor is
        // closed and its number can be reused. The notifier is in the middle of its own signal,
        // hence deleteLater rather than delete.
        notifier->setEnabled(false);
        (void)owned->wait();
        ::close(ended);
        notifier->deleteLater();
    });
}

}  // namespace

void set_before_exit(std::function<void()> flush) { before_exit_slot() = std::move(flush); }

// An empty std::function would throw when called, so having no flush set is a quiet no-op. The
// slot is not cleared: a second call runs the flush again.
void flush_before_exit() {
    if (before_exit_slot()) before_exit_slot()();
}

// _Exit runs no static destructors or atexit handlers and does not promise to write out stdio
// buffers, so everything that must survive is flushed beforehand.
void exit_process(int code) {
    flush_before_exit();
    std::fflush(stdout);
    std::fflush(stderr);
    log::flush_standard_error();
    // Background tasks (loops, servers) never end on their own: leave without waiting for them.
    std::_Exit(code);
}

// The payload is turned into text once and shared by the bridges. A null only means every bridge;
// otherwise just that one receives the event, though the sequence number and the kept state still
// change for the whole shell.
void emit_to_pages(ShellApp& shell, std::string_view event, const nlohmann::ordered_json& payload, HostBridge* only) {
    const QString name = QString::fromUtf8(event.data(), static_cast<qsizetype>(event.size()));
    const std::string json = dump_json(payload);
    const QString text = QString::fromStdString(json);
    const std::optional<std::string> slot = event_slot(event, payload);
    const std::uint64_t sequence = ++shell.event_sequence;
    // An event with a slot is kept before delivery, under the same sequence number the bridges
    // get, so the kept copy and the delivered one can be matched.
    if (slot) shell.state_events.keep(*slot, {sequence, std::string(event), kept_payload_text(json)});
    for (auto& bridge : shell.bridges)
        if (bridge && (!only || bridge == only)) bridge->deliver_event(name, text, slot, sequence);
}

// Candidates are tried in order and the first one found wins: xdg-open, the browser variables for
// anything but a document, the desktop's own openers, then well-known browsers. An empty result
// means none is installed.
std::optional<SystemOpener> system_opener_for(const QUrl& url) {
    // A file (whose fragment the toolkit would keep only for a browser) and mail go to the document opener;
    // the browser variables name a web browser.
    const bool document = (url.isLocalFile() && !url.hasFragment()) || url.scheme() == QLatin1String("mailto");
    // The address is passed percent-encoded, so a space in a file name arrives as %20. It goes
    // last, after fixed arguments: kfmclient gets "exec", then the address.
    const std::string target = url.toEncoded().toStdString();
    auto found = [&](const QString& name, std::vector<std::string> args = {}) -> std::optional<SystemOpener> {
        const QString program = QStandardPaths::findExecutable(name);
        if (program.isEmpty()) return std::nullopt;
        args.push_back(target);
        return SystemOpener{program.toStdString(), std::move(args)};
    };
    if (auto o = found(QStringLiteral("xdg-open"))) return o;
    if (!document) {
        QByteArray browser = qgetenv("DEFAULT_BROWSER");
        if (browser.isEmpty()) browser = qgetenv("BROWSER");
        if (!browser.isEmpty())
            if (auto o = found(QString::fromLocal8Bit(browser))) return o;
    }
    const QByteArray desktop = desktop_environment();
    if (desktop == "KDE") {
        if (auto o = found(QStringLiteral("kde-open5"))) return o;
        if (auto o = found(QStringLiteral("kfmclient"), {"exec"})) return o;
    } else if (desktop == "GNOME") {
        if (auto o = found(QStringLiteral("gnome-open"))) return o;
    }
    for (const char* browser : {"google-chrome", "firefox", "mozilla", "opera"})
        if (auto o = found(QLatin1String(browser))) return o;
    return std::nullopt;
}

namespace {

// Opens an address where the toolkit's desktop services would, but through the launcher's own start of
// a program: theirs hands the opener every descriptor and the signal mask of the thread asking.
Status open_in_system(const QUrl& url) {
    if (!url.isValid()) return Error("not a valid address");
    // Platforms without desktop services (offscreen, minimal) open nothing: the toolkit says so itself.
    const QString platform = QGuiApplication::platformName();
    if (platform == QLatin1String("offscreen") || platform.startsWith(QLatin1String("minimal"))) {
        if (!QDesktopServices::openUrl(url)) return Error("this display has no desktop services");
        return {};
    }
    const std::optional<SystemOpener> opener = system_opener_for(url);
    if (!opener) return Error("no program to open it was found");
    // Success here means only that the opener started; its exit status is discarded when it is
    // reaped.
    auto child = platform::spawn_process({opener->program, opener->args, {}});
    if (!child) return std::move(child).error().context("start " + opener->program);
    reap_when_ended(std::move(*child));
    return {};
}

}  // namespace

// StrictMode keeps Qt from repairing a malformed address, which is then refused as invalid instead
// of being opened in a guessed form.
Status open_url_in_system(const std::string& url) {
    if (Status opened = open_in_system(QUrl(QString::fromStdString(url), QUrl::StrictMode)); !opened)
        return std::move(opened).error().context("failed to open url " + url);
    return {};
}

void send_notification(const std::string& title, const std::string& body) {
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.Notifications"),
                                                       QStringLiteral("/org/freedesktop/Notifications"),
                                                       QStringLiteral("org.freedesktop.Notifications"),
                                                       QStringLiteral("Notify"));
    // The order and types must match the Notify signature: application name, id to replace (an
    // unsigned 0 for a new notification), icon, summary, body, actions, hints and timeout, where
    // -1 leaves the duration to the server.
    call << product_name() << 0u << QString() << QString::fromStdString(title)
         << QString::fromStdString(body) << QStringList() << QVariantMap() << -1;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        log::warn(kModule, "notification not shown: no session bus", log::target_fields("shell"));
        return;
    }
    // The reply is not awaited, so a slow notification server cannot hold up the main thread, and
    // an error it returns goes unseen.
    bus.asyncCall(call);
}

// Returns at once; done gets the answer later: null when cancelled, one path as a string, or an
// array when multiple is set, even for a single pick. Options that are missing or of the wrong
// type count as false or as no title.
void open_dialog(QWidget* parent, const nlohmann::json& options, std::function<void(nlohmann::ordered_json)> done) {
    auto flag = [&](const char* key) { return options.is_object() && options.contains(key) && options[key].is_boolean() && options[key].get<bool>(); };
    const bool directory = flag("directory");
    const bool multiple = flag("multiple");
    QString title;
    if (options.is_object() && options.contains("title") && options["title"].is_string())
        title = QString::fromStdString(options["title"].get<std::string>());
    auto* dialog = new QFileDialog(parent, title);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    if (directory) {
        dialog->setFileMode(QFileDialog::Directory);
        dialog->setOption(QFileDialog::ShowDirsOnly, true);
    } else {
        dialog->setFileMode(multiple ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
    }
    // The flag is shared by copies of the closure and makes sure done is called at most once, even
    // if finished is emitted again.
    auto answered = std::make_shared<bool>(false);
    QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, done, multiple, answered](int result) {
        if (*answered) return;
        *answered = true;
        const QStringList picked = dialog->selectedFiles();
        if (result != QDialog::Accepted || picked.isEmpty()) {
            done(nullptr);
        } else if (multiple) {
            nlohmann::ordered_json list = nlohmann::ordered_json::array();
            for (const QString& p : picked) list.push_back(p.toStdString());
            done(list);
        } else {
            done(picked.front().toStdString());
        }
    });
    dialog->open();
}

// context_ belongs to the thread that constructs this object, and on_main takes that thread as the
// main one, so construction must happen there.
QtDesktop::QtDesktop(ShellApp& shell) : shell_(shell), context_(new QObject) {}

// Deleting the context also discards calls still queued to it, so none of them runs later with the
// shell pointer it captured.
QtDesktop::~QtDesktop() { delete context_; }

// Runs f on the main thread: at once when already there, else queued.
template <class F>
void QtDesktop::on_main(F f) {
    if (!QCoreApplication::instance()) return;  // the process is ending
    if (QThread::currentThread() == context_->thread()) f();
    else QMetaObject::invokeMethod(context_, std::move(f), Qt::QueuedConnection);
}

void QtDesktop::emit(std::string_view event, const nlohmann::ordered_json& payload) {
    ShellApp* shell = &shell_;
    // The name and payload are copied because a queued call can run after the caller's view and
    // reference have ended.
    on_main([shell, name = std::string(event), payload] { emit_to_pages(*shell, name, payload); });
}

void QtDesktop::window_show() {
    // The window is looked up when the call runs, not when it is queued, so one that has gone by
    // then is simply skipped.
    on_main([s = &shell_] { if (auto* w = s->window()) w->show(); });
}
void QtDesktop::window_hide() {
    on_main([s = &shell_] { if (auto* w = s->window()) w->hide(); });
}
void QtDesktop::window_unminimize() {
    on_main([s = &shell_] { if (auto* w = s->window()) w->unminimize(); });
}
void QtDesktop::window_focus() {
    on_main([s = &shell_] {
        if (auto* w = s->window()) {
            w->raise();
            w->activateWindow();
        }
    });
}
void QtDesktop::window_set_size(int width, int height) {
    on_main([s = &shell_, width, height] { if (auto* w = s->window()) w->resize(width, height); });
}
void QtDesktop::window_center() {
    on_main([s = &shell_] { if (auto* w = s->window()) w->center_on_screen(); });
}

Status QtDesktop::open_url(const std::string& url) {
    // Only a call on the main thread can report a failure. From elsewhere the opening is queued
    // and success is returned at once, so a later error is dropped.
    if (QThread::currentThread() == qApp->thread()) return open_url_in_system(url);
    on_main([url] { (void)open_url_in_system(url); });
    return {};
}

Status QtDesktop::open_path(const std::filesystem::path& path) {
    QUrl url = QUrl::fromLocalFile(QString::fromStdString(path.string()));
    if (QThread::currentThread() != qApp->thread()) {
        on_main([url] { (void)open_in_system(url); });
        return {};
    }
    if (Status opened = open_in_system(url); !opened) return std::move(opened).error().context("failed to open " + path.string());
    return {};
}

void QtDesktop::notify(const std::string& title, const std::string& body) {
    on_main([title, body] { send_notification(title, body); });
}

void QtDesktop::exit(int code) {
    on_main([s = &shell_, code] {
        if (s->request_exit) s->request_exit(code);
    });
}

void QtDesktop::restart() {
    on_main([s = &shell_] {
        // The new program must not find this one still listening, or it would hand over and end.
        if (s->single_instance) s->single_instance->close();
        // Set before the exit is requested, so whatever handles the request already sees that a
        // restart is wanted.
        s->restart_requested = true;
        if (s->request_exit) s->request_exit(0);
    });
}

void restart_process(const std::string& program, const std::vector<std::string>& args) {
    // A successful replacement never comes back, so the flush has to run first. Reaching the lines
    // after it means the start failed; the error is logged and control returns to the caller, with
    // the flush already done.
    flush_before_exit();
    Error failed = platform::replace_process(program, args);
    log::error(kModule, "restart failed: the launcher could not be started again",
               log::target_fields("shell", {{"program", program}, {"error", failed.message()}}));
}

}  // namespace velmar::shell
