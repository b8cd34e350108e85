#pragma once
// The update check, the download-and-install and the periodic checker, as coroutines on the
// runtime. The website query, the endpoint check and the download are transfers of the HTTP engine;
// the signature check and the install run on the blocking pool; every change of the status record is
// followed by its event.

#include <chrono>
#include <functional>
#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "launcher/updater/status.hpp"
#include "launcher/updater/updater.hpp"

namespace velmar {
class Desktop;
}
namespace velmar::http {
class Engine;
}

namespace velmar::updater {

inline constexpr const char* kInstallRunning = "an update install is already running";

// What the check and the install need of the application.
struct UpdaterContext {
    StatusHandle status;
    std::shared_ptr<Desktop> desktop;
    std::shared_ptr<const UpdaterConfig> config;
    // GET of the website's minimum version: the reply as JSON, or the error's text for the log.
    std::function<asio::awaitable<Result<nlohmann::json>>()> fetch_min_version;
    std::shared_ptr<http::Engine> http;
    asio::any_io_executor blocking;
    // Starts a detached task (the automatic install, the checker).
    std::function<void(asio::awaitable<void>)> spawn;
    std::chrono::milliseconds first_check_delay{800};
    std::chrono::milliseconds check_period{std::chrono::seconds(7200)};
};

asio::awaitable<Status> check_for_update(UpdaterContext ctx, bool is_boot);
// On success the restart has been requested; on failure the record shows the failure.
asio::awaitable<Status> download_and_install_update(UpdaterContext ctx);
asio::awaitable<void> auto_install_task(UpdaterContext ctx);
// Never returns: the boot check after the first delay, then one check per period after each ends.
asio::awaitable<void> update_check_loop(UpdaterContext ctx);
void start_update_check_loop(UpdaterContext ctx);

}  // namespace velmar::updater
