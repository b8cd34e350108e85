#pragma once
// A real desktop layer inside the test process: offscreen Qt, the web engine, the main window on the
// embedded page, the core's state on a temporary settings file.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <QApplication>
#include <QSystemTrayIcon>
#include <QVariant>
#include <QWebEnginePage>
#include <QWebEngineProfile>

#include <gtest/gtest.h>

#include "launcher/auth/services.hpp"
#include "launcher/command_set/all_commands.hpp"
#include "launcher/http/engine.hpp"
#include "launcher/runtime/runtime.hpp"
#include "launcher/settings/store.hpp"
#include "launcher/shell/desktop_ops.hpp"
#include "launcher/shell/main_window.hpp"
#include "launcher/shell/scheme.hpp"
#include "launcher/shell/shell_app.hpp"
#include "launcher/state/app_state.hpp"
#include "tests/support/foundation_fixtures.hpp"

namespace velmar::shell::testing {

// The program's home for the whole test process, removed at its end.
inline std::filesystem::path test_home() {
    static const velmar::testing::TempDir home;
    static const bool made = [] {
        std::filesystem::create_directories(home / "run");
        std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
        return true;
    }();
    (void)made;
    return home.path();
}

// Ends the application object once every test has run, as the program does: a process that leaves it
// (and the web engine's threads) alive to its exit races those threads in the static destructors.
class QtAppTeardown : public ::testing::Environment {
public:
    void TearDown() override { delete QCoreApplication::instance(); }
};

// Creates the process's QApplication once (offscreen, temporary home).
inline void ensure_qt_app() {
    if (QCoreApplication::instance()) return;
    const auto home = test_home();
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
    register_app_scheme();
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    static int argc = 1;
    static char arg0[] = "velmar-shell-test";
    static char* argv[] = {arg0, nullptr};
    auto* app = new QApplication(argc, argv);
    app->setQuitOnLastWindowClosed(false);
    ::testing::AddGlobalTestEnvironment(new QtAppTeardown);
}

// Spins the event loop until done() or the time is up; returns done().
inline bool wait_until(const std::function<bool()>& done, int timeout_ms = 20000) {
    return velmar::testing::eventually(done, std::chrono::milliseconds(timeout_ms),
                                       [] { QCoreApplication::processEvents(QEventLoop::AllEvents, 20); });
}

// Asks the page for one value and waits for its answer. The answer lands in shared state, so one
// that comes after the wait gave up writes to memory still alive rather than to a gone local.
inline QVariant js_value(QWebEnginePage& page, const QString& script, int timeout_ms = 20000) {
    struct Answer {
        bool done = false;
        QVariant value;
    };
    auto answer = std::make_shared<Answer>();
    page.runJavaScript(script, [answer](const QVariant& v) {
        answer->value = v;
        answer->done = true;
    });
    wait_until([&] { return answer->done; }, timeout_ms);
    return answer->value;
}

// Runs script (which must set window.__out to a text) and waits for the text.
inline QString eval_text(QWebEnginePage& page, const QString& script) {
    page.runJavaScript(QStringLiteral("window.__out = undefined;") + script);
    QString out;
    wait_until([&] {
        const QVariant v = js_value(page, QStringLiteral("window.__out"));
        if (v.isValid() && !v.isNull()) out = v.toString();
        return !out.isNull();
    });
    return out;
}

// A page call (command %1, arguments %2, as script text) that sets window.__out to "ok:<JSON>" or "err:<error>".
inline const QString kCall = QStringLiteral(
    "window.velmarHost.core.invoke(%1, %2).then(v => { window.__out = 'ok:' + JSON.stringify(v); },"
    " e => { window.__out = 'err:' + e; });");

// Whether page shows the embedded page with window.velmarHost in place (and also holds).
inline bool page_ready(QWebEnginePage& page, const QString& also = QStringLiteral("true")) {
    return js_value(page,
                    QStringLiteral("location.protocol === 'velmar:' && document.readyState === 'complete' &&"
                                   " typeof window.velmarHost === 'object' && (") + also + ")",
                    1000)
        .toBool();
}

inline bool wait_for_page(QWebEnginePage& page, const QString& also = QStringLiteral("true")) {
    return wait_until([&] { return page_ready(page, also); });
}

struct TestShell {
    explicit TestShell(bool with_window = true) {
        ensure_qt_app();
        static int n = 0;
        dir = test_home() / ("shell-" + std::to_string(++n));
        std::filesystem::create_directories(dir);
        runtime = std::make_unique<Runtime>(2, 1);
        shell.context = std::make_unique<config::AppContext>(
            std::move(config::generate_context(config::embedded_assets(), config::embedded_window_icon())).value());
        register_all_commands(shell.commands);
        store = load_settings(dir / "launcher-settings.json");
        shell.app.state = std::make_shared<AppState>(store);
        shell.app.runtime = runtime.get();
        shell.app.http = http::make_engine(*runtime);
        shell.app.services.auth = std::make_shared<auth::AuthServices>(platform::make_memory_credential_store());
        shell.app.desktop = std::make_shared<QtDesktop>(shell);
        shell.request_exit = [this](int code) { exit_code = code; };
        shell.profile = new QWebEngineProfile();
        shell.profile->installUrlSchemeHandler(kAppScheme, new AppSchemeHandler(*shell.context, shell.profile));
        if (with_window) shell.main_window = new MainWindow(shell, "main");
    }
    // Pages go before their profile, as in the program.
    ~TestShell() {
        shell.shut_down();
        delete shell.profile;
    }
    void set_minimize_to_tray(bool on) {
        LauncherSettings s = settings_snapshot(*store);
        s.general.minimize_to_tray = on;
        store->replace(s);
    }

    ShellApp shell;
    std::unique_ptr<Runtime> runtime;
    std::shared_ptr<SettingsStore> store;
    std::filesystem::path dir;
    int exit_code = -1;  // what request_exit was given
};

}  // namespace velmar::shell::testing
