/*
 * Runs the launcher's frameless window and the web page inside it. The constructor sizes the
 * window from the configuration, applies the saved geometry and calls load_page, which makes a
 * page, gives it the host script and a bridge, and loads the application's address. When the
 * render process fails, load_page runs again with a fresh page, until too many failures in a short
 * time bring up a message box instead. The page may navigate only within the application's own
 * origin. Geometry is saved at each close request and read back when the window is next built.
 */
#include "launcher/shell/main_window.hpp"

#include <cstdint>
#include <limits>

#include <QApplication>
#include <QCloseEvent>
#include <QFile>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineView>
#include <QWheelEvent>

#include <nlohmann/json.hpp>

#include "common/file_io.hpp"
#include "common/json_read.hpp"
#include "launcher/logging/log.hpp"
#include "launcher/settings/store.hpp"
#include "launcher/shell/desktop_ops.hpp"
#include "launcher/shell/handlers.hpp"
#include "launcher/shell/host_bridge.hpp"
#include "launcher/shell/scheme.hpp"
#include "launcher/shell/shell_app.hpp"
#include "launcher/state/app_state.hpp"

namespace velmar::shell {
namespace {

constexpr char kModule[] = "velmar_launcher_lib::shell";

const char* termination_name(QWebEnginePage::RenderProcessTerminationStatus status) {
    switch (status) {
        case QWebEnginePage::NormalTerminationStatus: return "normal";
        case QWebEnginePage::AbnormalTerminationStatus: return "abnormal";
        case QWebEnginePage::CrashedTerminationStatus: return "crashed";
        case QWebEnginePage::KilledTerminationStatus: return "killed";
    }
    return "unknown";
}

// An empty result stands for a file that cannot be opened as well as for an empty one; the caller
// treats both as missing.
QString read_resource(const QString& name) {
    QFile f(name);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(f.readAll());
}

}  // namespace

QString host_script_source() {
    // Put together once, at the first call, and then reused for later pages. The enclosing
    // function keeps the scripts' top-level names out of the page's global scope, and the lone
    // semicolon ends the first script, so that its last statement cannot run on into the second.
    static const QString source = [] {
        QString channel = read_resource(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
        QString host = read_resource(QStringLiteral(":/velmar/host.js"));
        if (channel.isEmpty() || host.isEmpty()) log::error(kModule, "page host script missing from the build");
        return QStringLiteral("(function () {\n") + channel + QStringLiteral("\n;\n") + host + QStringLiteral("\n})();\n");
    }();
    return source;
}

HostBridge* attach_host(ShellApp& shell, QWebEnginePage* page, const QString& window_label) {
    QWebEngineScript script;
    script.setName(QStringLiteral("velmar-host"));
    script.setSourceCode(host_script_source());
    // Injection at document creation puts the host object in place before the page's own scripts
    // run. It has to be in the main world, where those scripts live, and the web channel below is
    // set for the same world so that this script can reach it.
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    page->scripts().insert(script);

    // The page is the parent of both the bridge and the channel, so they are deleted with it and
    // the QPointers to the bridge turn null.
    auto* bridge = new HostBridge(shell, page, window_label, page);
    auto* channel = new QWebChannel(page);
    channel->registerObject(QStringLiteral("velmarBridge"), bridge);
    page->setWebChannel(channel, QWebEngineScript::MainWorld);
    // Entries of deleted pages are cleared when a new one is added, so the list does not grow with
    // each reload. During a reload the bridge being replaced still exists here; its entry goes at
    // a later call. Readers of the list must therefore expect null entries.
    std::erase_if(shell.bridges, [](const QPointer<HostBridge>& b) { return b.isNull(); });
    shell.bridges.emplace_back(bridge);
    return bridge;
}

AppPage::AppPage(ShellApp& shell, QWebEngineProfile* profile, QObject* parent)
    : QWebEnginePage(profile, parent), shell_(shell) {}

bool AppPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) {
    if (is_app_origin(url)) return true;
    // A link the user follows out of the page goes to the system's handler when the opener allows it.
    if (type == NavigationTypeLinkClicked && is_main_frame &&
        shell_.context->access.check_open_url(url.toString().toStdString()).ok()) {
        (void)open_url_in_system(url.toString().toStdString());
    }
    // A link handed to the system also ends up here: the page stays where it is in either case,
    // and the refusal is logged.
    log::warn(kModule, "navigation away from the launcher's page refused",
              log::target_fields("shell", {{"url", url.toString().toStdString()}, {"main_frame", is_main_frame}}));
    return false;
}

// Returning null tells the engine that there is no window to load into, so window.open and links
// with a new target open nothing.
QWebEnginePage* AppPage::createWindow(WebWindowType) {
    log::warn(kModule, "new window refused", log::target_fields("shell"));
    return nullptr;
}

void AppPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int line,
                                       const QString& source) {
    if (level == ErrorMessageLevel)
        log::debug(kModule, "page console error",
                   log::target_fields("shell", {{"message", message.toStdString()}, {"source", source.toStdString()}, {"line", line}}));
}

PageFailureTexts page_failure_texts(std::string_view language) {
    // The page's "boot.error.*" texts (launcher/ui/app/i18n.js; a test keeps the two equal).
    if (language == "en") return {"Nerith is temporarily unavailable.", "Please try again in a few moments.", "Retry", "Quit"};
    if (language == "es")
        return {"Nerith no está disponible por ahora.", "Vuelve a intentarlo en unos instantes.", "Reintentar", "Salir"};
    // Also the fallback for other languages. The comparison is exact, so "en-US" ends here too.
    return {"Nerith est temporairement indisponible.", "Merci de réessayer dans quelques instants.", "Réessayer", "Quitter"};
}

Result<std::filesystem::path> window_state_path() {
    auto settings = VELMAR_TRY(settings_path("com.velmar.launcher"));
    return settings.parent_path() / ".window-state.json";
}

std::optional<WindowState> load_window_state(const std::filesystem::path& file, const std::string& label) {
    std::string text;
    // Also for a pipe or a device (never waited on) and a link: the file is only ever this program's.
    if (read_file(file, text, O_RDONLY | O_NOFOLLOW) != 0) return std::nullopt;
    auto read = read_json(text);
    if (!read.ok()) return std::nullopt;
    const nlohmann::json doc = std::move(*read.value);
    if (!doc.is_object() || !doc.contains(label) || !doc[label].is_object()) return std::nullopt;
    const auto& e = doc[label];
    WindowState s;
    // A value of the wrong kind or outside its type's range makes the entry malformed, like bad JSON:
    // a narrowed width would be a size nobody saved.
    bool malformed = false;
    auto num = [&](const char* key, int& out) {
        // A missing key is not malformed: the member keeps its default.
        if (!e.contains(key)) return;
        const auto& v = e[key];
        // Unsigned has to be tested first, because is_number_integer is true for unsigned values
        // as well. 18446744073709551615 read as a signed 64-bit number would become -1 and pass
        // the range check; here it is above 2147483647 and marks the entry as malformed.
        if (v.is_number_unsigned()) {
            const auto u = v.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) malformed = true;
            else out = static_cast<int>(u);
        } else if (v.is_number_integer()) {
            const auto i = v.get<std::int64_t>();
            if (i < std::numeric_limits<int>::min() || i > std::numeric_limits<int>::max()) malformed = true;
            else out = static_cast<int>(i);
        } else {
            malformed = true;
        }
    };
    auto flag = [&](const char* key, bool& out) {
        if (!e.contains(key)) return;
        if (e[key].is_boolean()) out = e[key].get<bool>();
        else malformed = true;
    };
    num("width", s.width);
    num("height", s.height);
    num("x", s.x);
    num("y", s.y);
    flag("maximized", s.maximized);
    flag("fullscreen", s.fullscreen);
    if (malformed) return std::nullopt;
    // Only the size has to be positive. A position may be negative, as on a screen to the left of
    // the primary one.
    if (s.width <= 0 || s.height <= 0) return std::nullopt;
    return s;
}

void save_window_state(const std::filesystem::path& file, const std::string& label, const WindowState& state) {
    // Starting from what the file holds keeps the entries of other window labels. A file that is
    // missing, unreadable or not an object starts over as an empty one.
    nlohmann::json doc = nlohmann::json::object();
    {
        std::string text;
        // What a link there leads to is not an earlier state, and is not carried into the file.
        if (read_file(file, text, O_RDONLY | O_NOFOLLOW) == 0) {
            auto old = read_json(text);
            if (old.ok() && old.value->is_object()) doc = std::move(*old.value);
        }
    }
    doc[label] = {{"width", state.width}, {"height", state.height}, {"x", state.x}, {"y", state.y},
                  {"maximized", state.maximized}, {"fullscreen", state.fullscreen}};
    (void)create_dirs(file.parent_path());
    // What a save killed before its rename left (a later save never reuses its name).
    (void)remove_stale_temp_siblings(file);
    // The text goes to a temporary sibling that then takes the file's place, so an interrupted
    // save does not leave a half-written state. A folder that could not be created above shows up
    // as a failure here.
    Status written = write_replace(unique_temp_sibling(file), file, doc.dump(2), true);
    if (!written) log::warn(kModule, "window state not saved", log::target_fields("shell", {{"error", written.error().full()}}));
}

MainWindow::MainWindow(ShellApp& shell, QString label) : shell_(shell), label_(std::move(label)) {
    const config::WindowConfig& entry = shell.context->main_window();
    setWindowFlag(Qt::FramelessWindowHint, true);
    setWindowTitle(QString::fromStdString(entry.title));
    setMinimumSize(entry.min_width, entry.min_height);
    // This size holds only until restore_state finds a saved one.
    resize(entry.width, entry.height);

    view_ = new QWebEngineView(this);
    view_->setContextMenuPolicy(Qt::NoContextMenu);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view_);
    // The page scales itself: the engine's own zoom (Ctrl+wheel, Ctrl +/-/0) stays off.
    qApp->installEventFilter(this);
    restore_state();
    load_page();
}

MainWindow::~MainWindow() {
    // The filter sits on the application and would still see events while the child widgets are
    // torn down, so it is removed before this object starts to come apart.
    qApp->removeEventFilter(this);
    // The page ends with the window: that end of its render process is not one to recover from.
    if (page_) disconnect(page_, nullptr, this, nullptr);
}

void MainWindow::load_page() {
    // A new page each time: one loaded again in the page it had could come up without the injected host
    // script (seen on a new render process), that is without velmarHost.
    AppPage* old = page_;
    page_ = new AppPage(shell_, shell_.profile, view_);
    page_->settings()->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    page_->settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
    // The script and the channel must be in place before load is called below, because the script
    // is injected as the document is created.
    bridge_ = attach_host(shell_, page_, label_);
    // The lambda holds its own page pointer, because page_ may already name a newer page when a
    // load finishes. With the page as context, the connection ends with it.
    connect(page_, &QWebEnginePage::loadFinished, page_, [p = page_](bool) { p->setZoomFactor(1.0); });
    connect(page_, &QWebEnginePage::renderProcessTerminated, this, &MainWindow::on_render_process_ended);
    view_->setPage(page_);
    if (old) {
        disconnect(old, nullptr, this, nullptr);
        old->deleteLater();  // with its bridge: answers still on their way for it are dropped
    }
    page_->load(app_url(QString::fromStdString(shell_.context->main_window().url)));
}

void MainWindow::on_render_process_ended(QWebEnginePage::RenderProcessTerminationStatus status, int exit_code) {
    if (status == QWebEnginePage::NormalTerminationStatus) return;
    // The window would stay a blank box without a way to close it (its title bar is the page's). The
    // launcher's own state lives outside the page and carries on; the page asks for it again at load.
    const auto now = std::chrono::steady_clock::now();
    while (!render_ends_.empty() && now - render_ends_.front() > kPageFailureWindow) render_ends_.pop_front();
    // The steady clock does not go back, so the queue stays in time order and dropping old entries
    // from the front is enough.
    render_ends_.push_back(now);
    // The count covers recent failures, this one included. With a limit of 2, the first and second
    // would load the page again and the third would show the message; failures spread further
    // apart than kPageFailureWindow do not add up.
    const bool give_up = static_cast<int>(render_ends_.size()) > kPageReloadsAllowed;
    log::error(kModule, give_up ? "page render process ended again — showing the failure message" : "page render process ended — loading the page again",
               log::target_fields("webview", {{"status", termination_name(status)}, {"exit_code", exit_code}}));
    if (give_up) {
        show_page_failure();
        return;
    }
    // Not from inside the engine's own notification.
    QTimer::singleShot(0, this, [this] { load_page(); });
}

void MainWindow::show_page_failure() {
    // One message at a time: while failure_box_ is set, a further call changes nothing.
    if (failure_box_) return;
    // Used when there are no settings to read, in line with the fallback of page_failure_texts.
    std::string language = "fr";
    if (shell_.app.state && shell_.app.state->settings) language = settings_snapshot(*shell_.app.state->settings).general.language;
    const PageFailureTexts texts = page_failure_texts(language);
    auto* box = new QMessageBox(QMessageBox::Critical, windowTitle(), QString::fromStdString(texts.title), QMessageBox::NoButton, this);
    box->setObjectName(QStringLiteral("page-failure"));
    box->setInformativeText(QString::fromStdString(texts.hint));
    QPushButton* retry = box->addButton(QString::fromStdString(texts.retry), QMessageBox::AcceptRole);
    retry->setObjectName(QStringLiteral("retry"));
    QPushButton* quit = box->addButton(QString::fromStdString(texts.quit), QMessageBox::DestructiveRole);
    quit->setObjectName(QStringLiteral("quit"));
    box->setDefaultButton(retry);
    // Escape counts as a retry, so leaving the launcher takes a deliberate choice of the other
    // button.
    box->setEscapeButton(retry);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // The box is shown without exec, so no nested event loop runs and the choice arrives here
    // later. With the window as context, the handler cannot run after the window is gone.
    connect(box, &QMessageBox::buttonClicked, this, [this, quit](QAbstractButton* chosen) {
        if (chosen == quit) {
            log::info(kModule, "quit chosen in the page failure message", log::target_fields("webview"));
            if (shell_.request_exit) shell_.request_exit(0);
            return;
        }
        // A retry starts the count afresh. Otherwise the next failure within the time window would
        // bring the message up again without a single automatic reload.
        render_ends_.clear();
        load_page();
    });
    failure_box_ = box;
    // What the user was shown, for whoever reads the log after a report.
    log::info(kModule, "page failure message shown",
              log::target_fields("webview", {{"language", language}, {"text", texts.title}, {"choices", log::Fields::array({texts.retry, texts.quit})}}));
    // The window may be hidden in the tray: the message shows on its own.
    box->show();
    box->raise();
    box->activateWindow();
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    auto* w = qobject_cast<QWidget*>(watched);
    // The filter sees the events of the whole application, so it is narrowed to this window and
    // the widgets inside it. A message box is a window of its own, which isAncestorOf does not
    // count, and keeps its keys.
    if (w && (w == this || isAncestorOf(w))) {
        if (event->type() == QEvent::Wheel && (static_cast<QWheelEvent*>(event)->modifiers() & Qt::ControlModifier))
            return true;
        // ShortcutOverride is sent ahead of KeyPress and lets a widget claim the key, so both are
        // swallowed. Key_Equal is in the list because plus shares its key with the equals sign on
        // many layouts.
        if (event->type() == QEvent::KeyPress || event->type() == QEvent::ShortcutOverride) {
            auto* k = static_cast<QKeyEvent*>(event);
            if ((k->modifiers() & Qt::ControlModifier) &&
                (k->key() == Qt::Key_Plus || k->key() == Qt::Key_Minus || k->key() == Qt::Key_Equal || k->key() == Qt::Key_0))
                return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void MainWindow::toggle_maximize() {
    if (isMaximized()) showNormal();
    else showMaximized();
}

void MainWindow::unminimize() {
    // Only the minimized bit is cleared, so a window that was maximized before comes back
    // maximized; showNormal would lose that.
    if (isMinimized()) setWindowState(windowState() & ~Qt::WindowMinimized);
}

void MainWindow::center_on_screen() {
    QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
    if (!screen) return;
    QRect frame = frameGeometry();
    // The available area leaves out panels and docks. A 1000 by 600 frame in an area of 1920 by
    // 1040 starting at 0,0 gets its top left corner at 460,220.
    frame.moveCenter(screen->availableGeometry().center());
    move(frame.topLeft());
}

void MainWindow::save_state() const {
    WindowState s;
    // While the window is maximized or full screen, geometry() is the enlarged rectangle. The
    // normal one is saved next to the flags, so that a restored window still has a smaller size to
    // go back to.
    QRect normal = (isMaximized() || isFullScreen()) ? normalGeometry() : geometry();
    // The normal rectangle can be empty, and load_window_state would reject a size of zero or
    // less, so the current one is used instead.
    if (normal.width() <= 0 || normal.height() <= 0) normal = geometry();
    s.width = normal.width();
    s.height = normal.height();
    s.x = normal.x();
    s.y = normal.y();
    s.maximized = isMaximized();
    s.fullscreen = isFullScreen();
    auto file = window_state_path();
    if (!file) {
        log::warn(kModule, "window state not saved", log::target_fields("shell", {{"error", file.error().full()}}));
        return;
    }
    save_window_state(*file, label_.toStdString(), s);
}

void MainWindow::restore_state() {
    auto file = window_state_path();
    if (!file) return;
    auto s = load_window_state(*file, label_.toStdString());
    // A first start or a malformed entry leaves the configured size in place.
    if (!s) return;
    // A saved size below the minimum is raised to it: with a minimum width of 960, a saved 800
    // opens at 960.
    resize(std::max(s->width, minimumWidth()), std::max(s->height, minimumHeight()));
    move(s->x, s->y);
    Qt::WindowStates st = windowState();
    if (s->maximized) st |= Qt::WindowMaximized;
    if (s->fullscreen) st |= Qt::WindowFullScreen;
    // The flags come after size and position, so that those describe the normal window it returns
    // to when it leaves the maximized or full-screen state.
    setWindowState(st);
}

void MainWindow::closeEvent(QCloseEvent* event) {
    // Saved before the handler runs, since that may hide the window, and also when the close is
    // then refused.
    save_state();
    // Without close_handler_ the close goes ahead and the tray setting is not consulted.
    if (!close_handler_ || on_main_window_event(shell_)) {
        event->accept();
        return;
    }
    // The handler has already hidden the window. Ignoring the event keeps the window, its page and
    // its bridge alive for when it is brought back.
    event->ignore();
}

void MainWindow::changeEvent(QEvent* event) {
    // bridge_ is unset until load_page has run, and an activation change before that has no page
    // to go to.
    if (event->type() == QEvent::ActivationChange && bridge_) {
        emit_to_pages(shell_, "focus-changed", isActiveWindow(), bridge_);
    }
    QWidget::changeEvent(event);
}

}  // namespace velmar::shell
