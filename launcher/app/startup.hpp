#pragma once
// The steps of start-up that need no desktop: the graphics switches, the context-building thread and
// the fatal start-up exit.

#include <functional>
#include <string>
#include <string_view>

#include "launcher/settings/settings.hpp"

namespace velmar::app {

inline constexpr char kGpuSwitches[] = "--disable-gpu --disable-software-rasterizer --disable-gpu-compositing";
inline constexpr char kWebviewArgsVar[] = "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS";
inline constexpr char kChromiumFlagsVar[] = "QTWEBENGINE_CHROMIUM_FLAGS";
inline constexpr int kFatalExitCode = 101;
inline constexpr std::size_t kContextStackSize = 8 * 1024 * 1024;

// With hardware acceleration off: the web view's argument variable holds exactly the three switches
// (whatever it held), the engine's flag variable gains them, and an INFO line says so. Untouched when on.
void apply_gpu_switches(const LauncherSettings& settings);

// Runs body on a thread of its own with an 8 MiB stack and waits for it. Fails with the start error
// ("unable to create thread with 8MiB stack: ...") or when body ended by throwing.
struct ContextThreadOutcome {
    bool ok = false;
    bool could_not_start = false;
    std::string error;
};
ContextThreadOutcome run_on_context_thread(const std::function<void()>& body);

// Logs message at ERROR, writes out the log, puts one line on standard error and ends with 101.
[[noreturn]] void fatal_startup(std::string_view message);

// The context built on the context thread, or the fatal exit; T is default-constructible.
template <class T>
T build_context_or_exit(const std::function<T()>& build) {
    T out{};
    auto outcome = run_on_context_thread([&] { out = build(); });
    if (!outcome.ok) {
        fatal_startup(outcome.could_not_start ? outcome.error
                                              : "the generated application context panicked during its creation: " + outcome.error);
    }
    return out;
}

}  // namespace velmar::app
