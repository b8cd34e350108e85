#pragma once
// The steps of start-up that need no desktop: the graphics switches, the context-building thread and
// the fatal start-up exit.

#include <functional>
#include <string>
#include <string_view>

#include "launcher/config/context.hpp"
#include "launcher/settings/settings.hpp"
#include "launcher/shell/rendering.hpp"

namespace velmar::app {

inline constexpr char kGpuSwitches[] = "--disable-gpu --disable-software-rasterizer --disable-gpu-compositing";
inline constexpr char kWebviewArgsVar[] = "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS";
inline constexpr char kChromiumFlagsVar[] = "QTWEBENGINE_CHROMIUM_FLAGS";
inline constexpr char kQuickBackendVar[] = "QT_QUICK_BACKEND";
inline constexpr int kFatalExitCode = 101;

// With hardware acceleration off: the web view's argument variable holds exactly the three switches
// (whatever it held), the engine's flag variable gains them, and an INFO line says so. Untouched when on.
void apply_gpu_switches(const LauncherSettings& settings);

// Without a usable GPU (no OpenGL, or a software one): every frame would go through a software OpenGL
// twice, in the engine and in Qt Quick, which costs an idle window most of a core. So Qt Quick draws in
// software (unless its variable already names a backend) and the engine gets the GPU switches, and an INFO
// line says so. Untouched with a GPU. Before the first window and the engine's start.
void apply_software_rendering(const shell::GpuProbe& probe);

// Logs message at ERROR, writes out the log, puts one line on standard error and ends with 101.
[[noreturn]] void fatal_startup(std::string_view message);

// The application context built by build on the context thread (8 MiB stack), or the fatal exit.
config::AppContext build_context_or_exit(std::function<Result<config::AppContext>()> build);
// This build's context: the embedded page files and the drawn window icon.
Result<config::AppContext> context_thread_main();

}  // namespace velmar::app
