/*
 * Sends a single GET with a five-second limit to a configurable address as a runtime task. The
 * outcome goes only to the debug log, so a failed ping changes nothing for the code that spawned
 * it.
 */
#include <cstdlib>
#include <string>

#include "common/text.hpp"
#include "launcher/http/client.hpp"
#include "launcher/platform/environment.hpp"
#include "launcher/runtime/runtime.hpp"

namespace velmar::http {

std::optional<std::string> health_ping_url() {
    std::string url = platform::env_value("VELMAR_HEALTH_PING_URL").value_or(std::string(kDefaultHealthPingUrl));
    // The default address stands in only when the lookup yields no value, which is why a blank one
    // can mean off.
    if (trim_ascii(url).empty()) return std::nullopt;  // a blank value switches the ping off
    return url;
}

asio::awaitable<void> health_ping(Engine& engine, std::string url) {
    auto request = website_client(engine).request(Method::Get, std::move(url));
    request.timeout(std::chrono::seconds(5));
    auto sent = request.send();
    auto reply = co_await std::move(sent);
    if (reply.ok()) {
        log::debug(kLogModule, "health ping sent", {{"target", "network"}, {"status", reply.value().status}});
    } else {
        log::debug(kLogModule, "health ping failed (ignored)", {{"target", "network"}, {"error", reply.error().detail()}});
    }
}

namespace {
// The coroutine's frame owns the engine pointer, which keeps the reference given to health_ping
// valid until the ping ends.
asio::awaitable<void> ping_task(std::shared_ptr<Engine> engine, std::string url) { co_await health_ping(*engine, std::move(url)); }
}  // namespace

void spawn_health_ping(Runtime& runtime, std::shared_ptr<Engine> engine) {
    auto url = health_ping_url();
    if (!url || !engine) return;
    runtime.spawn(ping_task(std::move(engine), std::move(*url)));
}

}  // namespace velmar::http
