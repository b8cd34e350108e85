// velmar_harness: the launcher core with a recording desktop layer, driven by JSON lines.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

#include "common/heap.hpp"
#include "launcher/auth/session.hpp"
#include "launcher/command_set/all_commands.hpp"
#include "launcher/config/context.hpp"
#include "launcher/harness/harness.hpp"
#include "launcher/harness/updater_ctls.hpp"
#include "launcher/http/engine.hpp"
#include "launcher/logging/log.hpp"
#include "launcher/platform/autostart.hpp"
#include "launcher/platform/process_streams.hpp"
#include "launcher/runtime/runtime.hpp"
#include "launcher/settings/store.hpp"
#include "launcher/state/app_state.hpp"

using namespace velmar;

int main(int argc, char** argv) {
    // As the product does: closed standard streams are opened on /dev/null before any file takes their
    // numbers (the protocol's lines would go into it), and a peer that hangs up mid-write (game client,
    // browser, test server) ends that write, not the process.
    platform::prepare_standard_streams();
    return_large_buffers_to_the_system();
    std::ios::sync_with_stdio(false);
    auto updater_config = harness::updater_config_from_flags(argc, argv);
    if (!updater_config) return 2;

    // The refresh token lives in memory unless the real Secret Service is asked for.
    std::string credentials = "memory";
    std::optional<std::string> manifest_public_key;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.rfind("--credentials=", 0) == 0) credentials = arg.substr(14);
        // Test releases are signed with a key of the test's own; the product keeps the built-in one.
        if (arg == "--manifest-pubkey" && i + 1 < argc) manifest_public_key = std::string(argv[++i]);
        else if (arg.rfind("--manifest-pubkey=", 0) == 0) manifest_public_key = arg.substr(18);
    }
    std::shared_ptr<platform::CredentialStore> credential_store;
    if (credentials == "secret-service") {
        credential_store = auth::system_credential_store();
    } else if (credentials == "memory") {
        credential_store = platform::make_memory_credential_store();
    } else {
        std::fprintf(stderr, "velmar_harness: unknown credential store %s (memory or secret-service)\n",
                     credentials.c_str());
        return 2;
    }

    // Logging as in the product, without the plain copy on standard output (that is the protocol).
    log::LogOptions log_options;
    log_options.stdout_copy = false;
    log::LogGuard log_guard = log::init_logging(std::move(log_options));
    log::info("velmar_launcher_lib", "velmar-harness starting up");

    // The product's start-up, as far as the core goes: settings, environment, state.
    auto store = load_settings(settings_path("com.velmar.launcher"));
    export_settings_env(settings_snapshot(*store));

    Runtime runtime;
    harness::OutputWriter out;
    auto desktop = std::make_shared<harness::RecordingDesktop>([&out](const nlohmann::ordered_json& line) { out.write(line); });
    App app;
    app.state = std::make_shared<AppState>(store);
    app.desktop = desktop;
    app.runtime = &runtime;
    // The --ca-file authority is trusted by every client of the launcher, not only the updater's.
    app.http = http::make_engine(runtime, {updater_config->ca_file});
    app.launch_at_login = platform::make_xdg_autostart("com.velmar.launcher", std::string(config::kProductName));
    app.services.updater = std::make_shared<const updater::UpdaterConfig>(std::move(*updater_config));
    app.services.auth = std::make_shared<auth::AuthServices>(std::move(credential_store));
    app.services.manifest_public_key = std::move(manifest_public_key);

    CommandTable commands;
    register_all_commands(commands);
    harness::CtlRegistry ctls;
    harness::register_all_ctls(ctls);

    harness::PendingCalls pending;
    harness::Context ctx{app, out, *desktop, commands, pending};
    harness::run_lines(std::cin, ctx, ctls);

    // Every call in flight answers before the process ends, however long it runs.
    pending.wait_idle();
    std::fflush(stdout);
    log_guard.flush();
    // Background tasks (loops, servers) never end on their own: leave without waiting for them.
    std::_Exit(0);
}
