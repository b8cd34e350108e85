/*
 * Applies command-line flags to the updater configuration and registers the control that runs the
 * start-up update check. The control starts the check on the runtime and blocks until its status
 * comes back through a promise. Tasks the check spawns are counted in PendingCalls, so that main's
 * wait_idle() also covers an install that outlives the reply.
 */
#include "launcher/harness/updater_ctls.hpp"

#include <cstdio>
#include <future>
#include <string>

#include "launcher/runtime/runtime.hpp"
#include "launcher/updater/commands.hpp"

namespace velmar::harness {

namespace {

// Keeps the end of input waiting for a task the check starts (the automatic install).
asio::awaitable<void> tracked(asio::awaitable<void> task, PendingCalls* pending) {
    // Exceptions end here so that finished() is reached on either path; a start without its finish
    // would keep wait_idle() waiting.
    try {
        co_await std::move(task);
    } catch (...) {
    }
    pending->finished();
}

asio::awaitable<void> boot_check(updater::UpdaterContext ctx, std::shared_ptr<std::promise<Status>> done) {
    Status r = co_await updater::check_for_update(std::move(ctx), true);
    done->set_value(std::move(r));
}

}  // namespace

std::optional<updater::UpdaterConfig> updater_config_from_flags(int argc, char** argv) {
    auto config = updater::default_updater_config(VELMAR_LAUNCHER_VERSION);
    // A test run never replaces the harness program itself.
    config.self_path.clear();
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        for (const char* flag : {"--updater-pubkey", "--ca-file", "--self-path"}) {
            std::string name = flag;
            std::string value;
            if (arg == name) {
                if (i + 1 >= argc) {
                    std::fprintf(stderr, "velmar_harness: %s needs a value\n", flag);
                    return std::nullopt;
                }
                // Skips the value in the outer loop; arg still holds the flag, so the remaining
                // names are not compared with the value.
                value = argv[++i];
            } else if (arg.rfind(name + "=", 0) == 0) {
                value = arg.substr(name.size() + 1);
            } else {
                continue;
            }
            if (name == "--updater-pubkey") config.pubkey = value;
            else if (name == "--ca-file") config.ca_file = value;
            else config.self_path = value;
        }
    }
    return config;
}

void register_updater_ctls(CtlRegistry& r) {
    r.add("update_boot_check", [](Context& c, const nlohmann::json&) -> Result<nlohmann::ordered_json> {
        auto ctx = updater::make_updater_context(c.app);
        // Copied before ctx.spawn is replaced, because the wrapper below must call the original
        // and not itself.
        auto spawn = ctx.spawn;
        PendingCalls* pending = &c.pending;
        ctx.spawn = [spawn, pending](asio::awaitable<void> task) {
            // Counted before the task is handed over, so the count is already up when the check
            // returns and input can end.
            pending->started();
            spawn(tracked(std::move(task), pending));
        };
        auto done = std::make_shared<std::promise<Status>>();
        auto result = done->get_future();
        c.app.runtime->spawn(boot_check(std::move(ctx), done));
        Status r = result.get();
        if (!r) return std::move(r).error();
        return nlohmann::ordered_json(nullptr);
    });
}

}  // namespace velmar::harness
