#pragma once
// The connection test: four endpoints probed one after the other with settings of its own (no
// User-Agent, 5 s each, the player's proxy choice). Only the response head is waited for; no body is read.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "common/error.hpp"

namespace velmar::http {
class Engine;
}

namespace velmar {

struct App;

struct EndpointCheck {
    std::string name;
    std::string url;
    bool reachable = false;
    std::optional<std::uint64_t> latency_ms;
    std::optional<std::uint16_t> status;
    std::optional<std::string> error;
    bool operator==(const EndpointCheck&) const = default;
};
nlohmann::ordered_json endpoint_check_to_json(const EndpointCheck& c);
nlohmann::ordered_json endpoint_checks_to_json(const std::vector<EndpointCheck>& checks);

// The `network` values of the settings that the test uses.
struct ProxySettings {
    std::string mode;  // "manual", "none", anything else = automatic
    std::string host;
    std::uint16_t port = 0;
};

// How the test's client reaches the network.
struct ProxyChoice {
    enum class Kind { Automatic, None, Manual };
    Kind kind = Kind::Automatic;
    std::string url;  // Manual: "http://{host}:{port}"
    bool operator==(const ProxyChoice&) const = default;
};
// Compares the mode exactly; an unusable manual proxy falls back to the automatic setting silently.
ProxyChoice choose_proxy(const ProxySettings& s);

struct Probe {
    std::string name;
    std::string url;
    // Probed with the certificate authorities of the updater's own client (the update endpoint), which
    // may differ from those of the launcher's other clients.
    bool updater_client = false;
};

// The first non-blank of the environment value and the configured first endpoint (each trimmed), else
// the trimmed base followed by "/launcher-updates/latest.json".
std::string updater_probe_url(const std::optional<std::string>& env, const std::optional<std::string>& configured,
                              std::string_view trimmed_base);
// The first entry of plugins.updater.endpoints when it is a string.
std::optional<std::string> first_configured_endpoint(const nlohmann::json& plugins);

// The four probes in their fixed order.
std::vector<Probe> connection_probes(std::string_view website_base, std::string_view updater_url,
                                     std::string_view live_manifest_url);

struct ProbeOptions {
    std::chrono::milliseconds timeout{5000};
    int max_redirects = 10;
    // The updater's trust (its configuration's CA file and extra authority).
    std::optional<std::string> updater_ca_file;
    std::optional<std::string> updater_extra_ca_pem;
};

// Runs the probes one after the other on the HTTP engine. Fails only when the client cannot be built (the
// updater's CA bundle cannot be read).
asio::awaitable<Result<std::vector<EndpointCheck>>> run_connection_test(http::Engine& engine, ProxyChoice proxy,
                                                                        std::vector<Probe> probes, ProbeOptions options = {});

// Everything above from the current environment, the application's configuration and the given proxy
// settings, on the application's HTTP engine.
asio::awaitable<Result<std::vector<EndpointCheck>>> test_connection(App app, ProxySettings settings);

}  // namespace velmar
