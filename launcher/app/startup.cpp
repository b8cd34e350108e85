#include "launcher/app/startup.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "launcher/logging/log.hpp"
#include "launcher/shell/desktop_ops.hpp"

namespace velmar::app {
namespace {

struct ThreadJob {
    const std::function<void()>* body;
    std::string error;
    bool threw = false;
};

void* context_thread_main(void* arg) {
    auto* job = static_cast<ThreadJob*>(arg);
    try {
        (*job->body)();
    } catch (const std::exception& e) {
        job->threw = true;
        job->error = e.what();
    } catch (...) {
        job->threw = true;
        job->error = "unknown failure";
    }
    return nullptr;
}

}  // namespace

void apply_gpu_switches(const LauncherSettings& settings) {
    if (settings.general.hardware_acceleration) return;
    ::setenv(kWebviewArgsVar, kGpuSwitches, 1);
    // Qt WebEngine reads its own variable when the engine starts: it gets the same switches, after any
    // flags already given there.
    std::string flags;
    if (const char* old = std::getenv(kChromiumFlagsVar); old && *old) flags = std::string(old) + " ";
    if (flags.find(kGpuSwitches) == std::string::npos) ::setenv(kChromiumFlagsVar, (flags + kGpuSwitches).c_str(), 1);
    log::info("velmar_launcher_lib", "hardware acceleration OFF — disabling GPU compositing", log::target_fields("settings"));
}

ContextThreadOutcome run_on_context_thread(const std::function<void()>& body) {
    ContextThreadOutcome out;
    ThreadJob job{&body, {}, false};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    int rc = pthread_attr_setstacksize(&attr, kContextStackSize);
    pthread_t thread{};
    if (rc == 0) rc = pthread_create(&thread, &attr, context_thread_main, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        out.could_not_start = true;
        out.error = std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc) + " (os error " +
                    std::to_string(rc) + ")";
        return out;
    }
    pthread_setname_np(thread, "velmar-context");
    pthread_join(thread, nullptr);
    out.ok = !job.threw;
    out.error = job.error;
    return out;
}

void fatal_startup(std::string_view message) {
    log::error("velmar_launcher_lib", message);
    std::fprintf(stderr, "velmar-launcher: %.*s\n", static_cast<int>(message.size()), message.data());
    shell::exit_process(kFatalExitCode);
}

}  // namespace velmar::app
