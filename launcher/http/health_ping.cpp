#include <cstdlib>
#include <string>

#include <asio/post.hpp>

#include "launcher/http/client.hpp"
#include "launcher/runtime/runtime.hpp"
#include "launcher/platform/environment.hpp"

namespace velmar::http {

std::optional<std::string> health_ping_url() {
    std::string url = platform::env_value("VELMAR_HEALTH_PING_URL").value_or(std::string(kDefaultHealthPingUrl));
    auto blank = url.find_first_not_of(" \t\r\n\v\f") == std::string::npos;
    if (blank) return std::nullopt;  // a blank value switches the ping off
    return url;
}

void health_ping(const std::string& url) {
    auto reply = shared_http_client().request(Method::Get, url).timeout(std::chrono::seconds(5)).send();
    if (reply.ok()) {
        log::debug(kLogModule, "health ping sent", {{"target", "network"}, {"status", reply.value().status}});
    } else {
        log::debug(kLogModule, "health ping failed (ignored)", {{"target", "network"}, {"error", reply.error().detail()}});
    }
}

void spawn_health_ping(Runtime& runtime) {
    auto url = health_ping_url();
    if (!url) return;
    asio::post(runtime.blocking_executor(), [u = std::move(*url)] { health_ping(u); });
}

}  // namespace velmar::http
