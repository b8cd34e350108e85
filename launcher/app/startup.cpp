#include "launcher/app/startup.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "launcher/logging/log.hpp"
#include "launcher/shell/desktop_ops.hpp"

namespace velmar::app {

namespace {

// Qt WebEngine reads its own variable when the engine starts: it gets the switches, after any flags already
// given there.
void add_engine_gpu_switches() {
    std::string flags;
    if (const char* old = std::getenv(kChromiumFlagsVar); old && *old) flags = std::string(old) + " ";
    if (flags.find(kGpuSwitches) == std::string::npos) ::setenv(kChromiumFlagsVar, (flags + kGpuSwitches).c_str(), 1);
}

}  // namespace

void prepare_standard_streams() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free number: this one, since those below it are open by now.
        const int null_fd = ::open("/dev/null", O_RDWR);
        if (null_fd >= 0 && null_fd != fd) ::close(null_fd);
    }
    std::signal(SIGPIPE, SIG_IGN);
}

void apply_gpu_switches(const LauncherSettings& settings) {
    if (settings.general.hardware_acceleration) return;
    ::setenv(kWebviewArgsVar, kGpuSwitches, 1);
    add_engine_gpu_switches();
    log::info("velmar_launcher_lib", "hardware acceleration OFF — disabling GPU compositing", log::target_fields("settings"));
}

void apply_software_rendering(const shell::GpuProbe& probe) {
    if (probe.usable) return;
    if (const char* set = std::getenv(kQuickBackendVar); !set || !*set) ::setenv(kQuickBackendVar, "software", 1);
    add_engine_gpu_switches();
    log::info("velmar_launcher_lib", "no usable GPU — drawing the window in software",
              log::target_fields("webview", {{"renderer", probe.renderer}}));
}

config::AppContext build_context_or_exit(std::function<Result<config::AppContext>()> build) {
    auto context = config::build_context_on_thread(std::move(build));
    if (!context) fatal_startup(context.error().full());
    return std::move(context).value();
}

Result<config::AppContext> context_thread_main() {
    return config::generate_context(config::embedded_assets(), config::embedded_window_icon());
}

void fatal_startup(std::string_view message) {
    log::error("velmar_launcher_lib", message);
    std::fprintf(stderr, "velmar-launcher: %.*s\n", static_cast<int>(message.size()), message.data());
    shell::exit_process(kFatalExitCode);
}

}  // namespace velmar::app
