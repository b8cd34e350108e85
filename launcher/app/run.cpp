#include "launcher/app/run.hpp"

#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QTimer>
#include <QWebEngineProfile>

#include "common/heap.hpp"
#include "launcher/app/env_file.hpp"
#include "launcher/app/startup.hpp"
#include "launcher/auth/session.hpp"
#include "launcher/command_set/all_commands.hpp"
#include "launcher/http/engine.hpp"
#include "launcher/logging/log.hpp"
#include "launcher/logging/plain_copy.hpp"
#include "launcher/platform/autostart.hpp"
#include "launcher/platform/process_streams.hpp"
#include "launcher/runtime/runtime.hpp"
#include "launcher/settings/store.hpp"
#include "launcher/shell/desktop_ops.hpp"
#include "launcher/shell/handlers.hpp"
#include "launcher/shell/main_window.hpp"
#include "launcher/shell/rendering.hpp"
#include "launcher/shell/scheme.hpp"
#include "launcher/shell/setup.hpp"
#include "launcher/shell/shell_app.hpp"
#include "launcher/shell/single_instance.hpp"
#include "launcher/state/app_state.hpp"

namespace velmar::app {
namespace {

constexpr char kModule[] = "velmar_launcher_lib";

bool g_started = false;  // the setup hook has run

// Qt ends the process on a fatal message (no display, no platform plugin...): during start-up that is
// the fatal start-up failure (exit 101, logged); later the message is logged before Qt aborts. Every
// message goes to standard error as Qt's own handler would put it there, but through the writer that
// never waits for its reader: Qt writes several KiB at a start, on the main thread.
void on_qt_message(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type == QtFatalMsg) {
        const std::string text = message.trimmed().toStdString();
        if (!g_started) fatal_startup("the desktop framework could not start: " + text);
        log::error(kModule, "the desktop framework failed — ending", {{"error", text}});
        shell::flush_before_exit();
    }
    const QString formatted = qFormatLogMessage(type, context, message);
    if (formatted.isNull()) return;  // the message pattern leaves nothing of it
    log::write_standard_error(formatted.toStdString() + "\n");
    if (type == QtFatalMsg) log::flush_standard_error();
}

// The environment file comes first, so it can set the log filter and every override read later.
std::vector<EnvFilePassedOver> read_environment_files() {
    std::vector<EnvFilePassedOver> passed_over;
    load_env_search(executable_dir(), working_dir(), &passed_over);
    return passed_over;
}

// Every end of the process writes out the log first; then a line for each environment file passed over.
void start_logging(log::LogGuard& log_guard, const std::vector<EnvFilePassedOver>& env_passed_over) {
    shell::set_before_exit([&log_guard] { log_guard.flush(); });
    log::info(kModule, "velmar-launcher starting up");
    // Passed over in silence, a user's own file (umask 002 makes it group-writable) would simply not apply.
    for (const auto& skipped : env_passed_over)
        log::warn(kModule, "environment file passed over — its variables are not applied",
                  log::target_fields("settings", {{"path", skipped.file.string()}, {"reason", skipped.reason}}));
}

// Graphics switches (before the engine starts), exported settings.
void apply_settings_before_the_engine(const LauncherSettings& snapshot) {
    apply_gpu_switches(snapshot);
    export_settings_env(snapshot);
}

// The desktop application and its plugins.
std::unique_ptr<QApplication> start_desktop_application(int& argc, char** argv) {
    qInstallMessageHandler(on_qt_message);
    shell::register_app_scheme();  // before the application object exists
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication::setApplicationName(QStringLiteral("com.velmar.launcher"));
    QApplication::setApplicationDisplayName(shell::product_name());
    auto qt_app = std::make_unique<QApplication>(argc, argv);
    qt_app->setQuitOnLastWindowClosed(true);
    apply_software_rendering(shell::probe_gpu());
    return qt_app;
}

std::unique_ptr<shell::ShellApp> make_shell() {
    auto shell = std::make_unique<shell::ShellApp>();
    shell->request_exit = [](int code) { QCoreApplication::exit(code); };
    shell->executable = QCoreApplication::applicationFilePath();
    return shell;
}

// Single instance first: a launcher already running is handed the arguments and this one ends; else this
// one listens for the next.
void hand_over_or_become_the_instance(shell::ShellApp& shell, QApplication& qt_app, const std::vector<std::string>& args) {
    auto socket = shell::single_instance_socket_path();
    if (!socket.ok()) {
        log::warn("velmar_launcher_lib::shell", "single-instance socket not available",
                  log::target_fields("shell", {{"error", socket.error().full()}}));
        return;
    }
    auto* single = new shell::SingleInstance(*socket, &qt_app);
    if (single->hand_over_or_listen(args, working_dir().value_or("").string())) {
        log::info(kModule, "another launcher is running — handed over to it, exiting");
        shell::exit_process(0);
    }
    shell.single_instance = single;
    shell::ShellApp* s = &shell;
    single->set_handler([s](const std::vector<std::string>& a, const std::string& cwd) { shell::on_second_instance(*s, a, cwd); });
}

// Window state, URL opener, dialogs and notifications are the shell's own; the updater and launch at
// login are the core's.
void give_launch_at_login(shell::ShellApp& shell) {
    shell.app.launch_at_login = platform::make_xdg_autostart("com.velmar.launcher", std::string(config::kProductName));
}

// Application state and the services of the App handle.
void wire_app(shell::ShellApp& shell, Runtime& runtime, std::shared_ptr<SettingsStore> store, const Overrides& overrides) {
    shell.app.state = std::make_shared<AppState>(std::move(store));
    shell.app.runtime = &runtime;
    shell.app.http = http::make_engine(runtime);
    shell.app.desktop = std::make_shared<shell::QtDesktop>(shell);
    // The one given to start-up (the demo world's), else the one built in.
    shell.app.services.updater = overrides.updater ? overrides.updater : updater::updater_config(shell.app);
    shell.app.services.auth = std::make_shared<auth::AuthServices>(auth::system_credential_store());
    shell.app.services.manifest_public_key = overrides.manifest_public_key;
}

// The command dispatcher (the page's bridge answers through this table), then the application context,
// on its own thread with an 8 MiB stack.
void register_commands_and_build_context(shell::ShellApp& shell) {
    register_all_commands(shell.commands);
    shell.context = std::make_unique<config::AppContext>(build_context_or_exit(context_thread_main));
}

// The profile keeps the page's storage between runs; the window is created hidden.
void create_main_window(shell::ShellApp& shell, QApplication& qt_app) {
    shell.profile = new QWebEngineProfile(QStringLiteral("velmar"), &qt_app);
    shell.profile->installUrlSchemeHandler(shell::kAppScheme, new shell::AppSchemeHandler(*shell.context, shell.profile));
    shell.main_window = new shell::MainWindow(shell, QString::fromStdString(shell.context->main_window().label));
    shell::ShellApp* s = &shell;
    QObject::connect(&qt_app, &QCoreApplication::aboutToQuit, [s] {
        if (auto* w = s->window()) w->save_state();
    });
}

// The setup hook runs on the event loop's first turn.
void schedule_setup_hook(shell::ShellApp& shell, QApplication& qt_app) {
    shell::ShellApp* s = &shell;
    QTimer::singleShot(0, &qt_app, [s] {
        Status ok = shell::setup_app(*s);
        if (!ok) fatal_startup("the setup hook failed: " + ok.error().full());
        g_started = true;
    });
}

// The desktop objects end before the application object, whose end shuts the engine down in order
// (the page's storage is written out, its processes end); background tasks never end, so the
// process then leaves without unwinding.
[[noreturn]] void leave(shell::ShellApp& shell, std::unique_ptr<QApplication> qt_app, int code,
                        const std::vector<std::string>& args) {
    const bool restart = shell.restart_requested;
    log::info(kModule, restart ? "velmar-launcher restarting" : "velmar-launcher exiting", {{"exit_code", code}});
    const QByteArray program = shell.executable.toLocal8Bit();
    shell.shut_down();
    qt_app.reset();
    if (restart) shell::restart_process(program.toStdString(), args);
    shell::exit_process(code);
}

}  // namespace

int run(int argc, char** argv, const Overrides& overrides) {
    platform::prepare_standard_streams();
    log::take_over_standard_error();
    return_large_buffers_to_the_system();
    const std::vector<EnvFilePassedOver> env_passed_over = read_environment_files();
    log::LogGuard log_guard = log::init_logging();
    start_logging(log_guard, env_passed_over);

    // Settings; any failure gives the defaults.
    std::shared_ptr<SettingsStore> store = load_settings(settings_path("com.velmar.launcher"));
    apply_settings_before_the_engine(settings_snapshot(*store));

    std::unique_ptr<QApplication> qt_app = start_desktop_application(argc, argv);
    std::unique_ptr<shell::ShellApp> shell = make_shell();
    const std::vector<std::string> args(argv, argv + argc);
    hand_over_or_become_the_instance(*shell, *qt_app, args);
    give_launch_at_login(*shell);

    Runtime runtime;
    wire_app(*shell, runtime, store, overrides);
    register_commands_and_build_context(*shell);
    create_main_window(*shell, *qt_app);
    schedule_setup_hook(*shell, *qt_app);

    const int code = qt_app->exec();
    leave(*shell, std::move(qt_app), code, args);
}

}  // namespace velmar::app
