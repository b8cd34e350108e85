#include "launcher/shell/desktop_ops.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDesktopServices>
#include <QFileDialog>
#include <QThread>
#include <QUrl>

#include "launcher/logging/log.hpp"
#include "launcher/settings/settings.hpp"
#include "launcher/shell/host_bridge.hpp"
#include "launcher/shell/main_window.hpp"
#include "launcher/shell/shell_app.hpp"
#include "launcher/shell/single_instance.hpp"

namespace velmar::shell {
namespace {

constexpr char kModule[] = "velmar_launcher_lib::shell";

std::function<void()>& before_exit_slot() {
    static std::function<void()> slot;
    return slot;
}

// Every descriptor past the standard three closes on exec: one left open would keep the old web engine's
// helper processes running (they end when their control socket closes) and its files open in the new program.
void close_on_exec_from(int first) {
#ifdef CLOSE_RANGE_CLOEXEC
    if (::close_range(static_cast<unsigned>(first), ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
    DIR* fds = ::opendir("/proc/self/fd");
    if (!fds) return;
    while (dirent* e = ::readdir(fds)) {
        char* end = nullptr;
        const long fd = std::strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0' || fd < first || fd == ::dirfd(fds)) continue;
        const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
        if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
    }
    ::closedir(fds);
}

}  // namespace

void set_before_exit(std::function<void()> flush) { before_exit_slot() = std::move(flush); }

void flush_before_exit() {
    if (before_exit_slot()) before_exit_slot()();
}

void exit_process(int code) {
    flush_before_exit();
    std::fflush(stdout);
    std::fflush(stderr);
    // Background tasks (loops, servers) never end on their own: leave without waiting for them.
    std::_Exit(code);
}

void emit_to_pages(ShellApp& shell, std::string_view event, const nlohmann::ordered_json& payload, HostBridge* only) {
    const QString name = QString::fromUtf8(event.data(), static_cast<qsizetype>(event.size()));
    const std::string json = dump_json(payload);
    const QString text = QString::fromStdString(json);
    const std::optional<std::string> slot = event_slot(event, payload);
    const std::uint64_t sequence = ++shell.event_sequence;
    if (slot) shell.state_events.keep(*slot, {sequence, std::string(event), kept_payload_text(json)});
    for (auto& bridge : shell.bridges)
        if (bridge && (!only || bridge == only)) bridge->deliver_event(name, text, slot, sequence);
}

Status open_url_in_system(const std::string& url) {
    if (!QDesktopServices::openUrl(QUrl(QString::fromStdString(url), QUrl::StrictMode)))
        return Error("failed to open url " + url);
    return {};
}

void send_notification(const std::string& title, const std::string& body) {
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.Notifications"),
                                                       QStringLiteral("/org/freedesktop/Notifications"),
                                                       QStringLiteral("org.freedesktop.Notifications"),
                                                       QStringLiteral("Notify"));
    call << product_name() << 0u << QString() << QString::fromStdString(title)
         << QString::fromStdString(body) << QStringList() << QVariantMap() << -1;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        log::warn(kModule, "notification not shown: no session bus", log::target_fields("shell"));
        return;
    }
    bus.asyncCall(call);
}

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

QtDesktop::QtDesktop(ShellApp& shell) : shell_(shell), context_(new QObject) {}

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
    on_main([shell, name = std::string(event), payload] { emit_to_pages(*shell, name, payload); });
}

void QtDesktop::window_show() {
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
    if (QThread::currentThread() == qApp->thread()) return open_url_in_system(url);
    on_main([url] { (void)open_url_in_system(url); });
    return {};
}

Status QtDesktop::open_path(const std::filesystem::path& path) {
    QUrl url = QUrl::fromLocalFile(QString::fromStdString(path.string()));
    if (QThread::currentThread() != qApp->thread()) {
        on_main([url] { QDesktopServices::openUrl(url); });
        return {};
    }
    if (!QDesktopServices::openUrl(url)) return Error("failed to open " + path.string());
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
        s->restart_requested = true;
        if (s->request_exit) s->request_exit(0);
    });
}

void restart_process(const std::string& program, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    flush_before_exit();
    close_on_exec_from(3);
    ::execv(program.c_str(), argv.data());
    log::error(kModule, "restart failed: the launcher could not be started again",
               log::target_fields("shell", {{"program", program}, {"error", std::strerror(errno)}}));
}

}  // namespace velmar::shell
