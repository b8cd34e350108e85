/*
 * Turns the graphics settings and the GPU probe into environment variables, and builds the
 * application context or ends the process. Both graphics functions go through one helper for the
 * engine's flags, so they may both run. A failed build ends in the fatal exit, which logs first
 * and then writes to standard error.
 */
#include "launcher/app/startup.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "launcher/logging/log.hpp"
#include "launcher/logging/plain_copy.hpp"
#include "launcher/shell/desktop_ops.hpp"

namespace velmar::app {

namespace {

// Qt WebEngine reads its own variable when the engine starts: it gets the switches, after any flags already
// given there.
void add_engine_gpu_switches() {
    std::string flags;
    if (const char* old = std::getenv(kChromiumFlagsVar); old && *old) flags = std::string(old) + " ";
    // The search keeps the switches from being added twice: with acceleration off and no usable
    // GPU, the second call finds them and leaves the variable as it is.
    if (flags.find(kGpuSwitches) == std::string::npos) ::setenv(kChromiumFlagsVar, (flags + kGpuSwitches).c_str(), 1);
}

}  // namespace

void apply_gpu_switches(const LauncherSettings& settings) {
    if (settings.general.hardware_acceleration) return;
    ::setenv(kWebviewArgsVar, kGpuSwitches, 1);
    add_engine_gpu_switches();
    log::info("velmar_launcher_lib", "hardware acceleration OFF — disabling GPU compositing", log::target_fields("settings"));
}

void apply_software_rendering(const shell::GpuProbe& probe) {
    if (probe.usable) return;
    // An empty variable counts as unset, so only a non-empty choice of backend is kept.
    if (const char* set = std::getenv(kQuickBackendVar); !set || !*set) ::setenv(kQuickBackendVar, "software", 1);
    add_engine_gpu_switches();
    log::info("velmar_launcher_lib", "no usable GPU — drawing the window in software",
              log::target_fields("webview", {{"renderer", probe.renderer}}));
}

config::AppContext build_context_or_exit(std::function<Result<config::AppContext>()> build) {
    auto context = config::build_context_on_thread(std::move(build));
    // The fatal exit does not return, so the value below is taken only from a successful build.
    if (!context) fatal_startup(context.error().full());
    return std::move(context).value();
}

Result<config::AppContext> context_thread_main() {
    return config::generate_context(config::embedded_assets(), config::embedded_window_icon());
}

void fatal_startup(std::string_view message) {
    log::error("velmar_launcher_lib", message);
    log::write_standard_error("velmar-launcher: " + std::string(message) + "\n");
    shell::exit_process(kFatalExitCode);
}

}  // namespace velmar::app
