#pragma once
// The launcher's window: frameless, its page in a web view on the embedded origin, the close request
// handed to on_main_window_event, its size and state kept in the window-state file.

#include <chrono>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <QMessageBox>
#include <QPointer>
#include <QWebEnginePage>
#include <QWidget>

#include "common/error.hpp"

class QWebEngineView;
class QWebChannel;

namespace velmar::shell {

struct ShellApp;
class HostBridge;

// The page: stays on the embedded origin (links elsewhere go to the opener), never opens a window.
class AppPage final : public QWebEnginePage {
    Q_OBJECT
public:
    AppPage(ShellApp& shell, QWebEngineProfile* profile, QObject* parent = nullptr);

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;
    QWebEnginePage* createWindow(WebWindowType type) override;
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int line,
                                  const QString& source) override;

private:
    ShellApp& shell_;
};

// The script injected at document creation: the web channel client and window.velmarHost.
QString host_script_source();

// Publishes window.velmarHost on page (injected script, web channel, bridge); returns the bridge.
HostBridge* attach_host(ShellApp& shell, QWebEnginePage* page, const QString& window_label);

// Saved window state: size, position, maximized, fullscreen.
struct WindowState {
    int width = 0;
    int height = 0;
    int x = 0;
    int y = 0;
    bool maximized = false;
    bool fullscreen = false;
};
// Beside the settings file; fails as settings_path does.
Result<std::filesystem::path> window_state_path();
std::optional<WindowState> load_window_state(const std::filesystem::path& file, const std::string& label);
void save_window_state(const std::filesystem::path& file, const std::string& label, const WindowState& state);

// The native message shown when the page cannot be kept alive: the page's own error-state texts in the
// page's language ("fr", "en", "es"; any other is French), and the two choices.
struct PageFailureTexts {
    std::string title;
    std::string hint;
    std::string retry;
    std::string quit;
};
PageFailureTexts page_failure_texts(std::string_view language);

// A page whose render process ends is loaded again, up to this many times within the window; one
// more end shows the native message instead.
inline constexpr int kPageReloadsAllowed = 2;
inline constexpr std::chrono::seconds kPageFailureWindow{60};

class MainWindow final : public QWidget {
    Q_OBJECT
public:
    MainWindow(ShellApp& shell, QString label);
    ~MainWindow() override;

    const QString& label() const { return label_; }
    QWebEngineView* view() const { return view_; }
    AppPage* page() const { return page_; }
    // Installed by the setup hook; until then a close request goes ahead.
    void install_close_handler() { close_handler_ = true; }

    void toggle_maximize();
    void unminimize();
    void center_on_screen();
    void save_state() const;
    void restore_state();
    // Loads the page from the embedded origin in a new page (at creation, and again after its render
    // process died); page() is that new one afterwards.
    void load_page();
    // The native message of a page that keeps dying, while it is shown.
    QMessageBox* page_failure_message() const { return failure_box_.data(); }

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void on_render_process_ended(QWebEnginePage::RenderProcessTerminationStatus status, int exit_code);
    void show_page_failure();

    ShellApp& shell_;
    QString label_;
    QWebEngineView* view_ = nullptr;
    AppPage* page_ = nullptr;
    HostBridge* bridge_ = nullptr;
    bool close_handler_ = false;
    std::deque<std::chrono::steady_clock::time_point> render_ends_;
    QPointer<QMessageBox> failure_box_;
};

}  // namespace velmar::shell
