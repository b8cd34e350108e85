/*
 * Probes the launcher's endpoints with body-less requests and reports for each whether it
 * answered, how fast and with which status. test_connection gathers the inputs: the proxy choice
 * from the settings, the website base, the updater URL and the updater's certificate options.
 * run_connection_test then builds the updater trust, resolves the proxy once and awaits the probes
 * one after another. A failed request becomes an entry with an error text, so one dead endpoint
 * does not hide the results of the others; only a trust failure ends the whole test.
 */
#include "launcher/general/network_test.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "common/text.hpp"
#include "launcher/dispatch/app.hpp"
#include "launcher/general/general_commands_bridge.hpp"
#include "launcher/http/engine.hpp"
#include "launcher/platform/environment.hpp"
#include "launcher/updater/fetch.hpp"
#include "launcher/updater/updater.hpp"

namespace velmar {

namespace {

using Clock = std::chrono::steady_clock;

// An environment value that is set and valid text.
std::optional<std::string> env_text(const char* name) {
    // A value that is not valid UTF-8 counts as unset, so callers fall through to their next
    // candidate.
    auto v = platform::env_value(name);
    if (!v || !is_valid_utf8(*v)) return std::nullopt;
    return v;
}

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// Copies the part and releases libcurl's own string, which must go through curl_free. A part the
// URL does not have gives nullopt, which choose_proxy relies on to detect a user, query or
// fragment.
std::optional<std::string> url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
    char* out = nullptr;
    if (curl_url_get(u, part, &out, flags) != CURLUE_OK || !out) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
}

// The URL as the error texts show it: lower-case scheme and host, no default port, "/" for an empty path.
std::string normalised(CURLU* u) {
    // Changes the handle itself before reading it back: host "Example.COM" with scheme http and
    // port 80 is shown as example.com without the port.
    if (auto host = url_part(u, CURLUPART_HOST)) curl_url_set(u, CURLUPART_HOST, ascii_lower(*host).c_str(), 0);
    return url_part(u, CURLUPART_URL, CURLU_NO_DEFAULT_PORT).value_or("");
}

// The standard proxy variables, upper case first.
http::ProxyConfig automatic_proxy() {
    // A variable that is set but empty does not end the search: with HTTPS_PROXY="" the value of
    // https_proxy is still used.
    auto first = [](std::initializer_list<const char*> names) -> std::string {
        for (const char* n : names)
            if (auto v = env_text(n); v && !v->empty()) return *v;
        return "";
    };
    http::ProxyConfig p;
    p.https_proxy = first({"HTTPS_PROXY", "https_proxy"});
    p.http_proxy = first({"HTTP_PROXY", "http_proxy"});
    p.all_proxy = first({"ALL_PROXY", "all_proxy"});
    p.no_proxy = first({"NO_PROXY", "no_proxy"});
    return p;
}

// Only the Automatic kind reads the environment; None ignores the proxy variables even when they
// are set.
http::ProxyConfig proxy_config(const ProxyChoice& choice) {
    switch (choice.kind) {
        case ProxyChoice::Kind::None: return {};
        case ProxyChoice::Kind::Manual: return http::ProxyConfig::manual(choice.url);
        case ProxyChoice::Kind::Automatic: break;
    }
    return automatic_proxy();
}

// Keeps name and url but clears latency and status, so a failed check carries only its error text.
EndpointCheck failed(EndpointCheck c, std::string error) {
    c.reachable = false;
    c.latency_ms.reset();
    c.status.reset();
    c.error = std::move(error);
    return c;
}

// The URL as the error texts show it.
std::string shown(const std::string& url) {
    UrlHandle u(curl_url());
    // Schemes libcurl does not support are accepted, since the URL is only displayed here. Text
    // that still cannot be parsed is returned unchanged.
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return url;
    return normalised(u.get());
}

asio::awaitable<EndpointCheck> probe_one(http::Engine& engine, const http::ProxyConfig& proxy, const Probe& p,
                                         const ProbeOptions& options, std::shared_ptr<const http::Trust> trust) {
    EndpointCheck out;
    out.name = p.name;
    out.url = p.url;
    // Taken before the request is built, so the latency covers everything up to the response head,
    // redirects and connection set-up included.
    const auto start = Clock::now();

    http::Request r;
    r.url = p.url;
    r.proxy = proxy;
    r.trust = std::move(trust);
    r.max_redirects = options.max_redirects;
    r.total_timeout = options.timeout;
    r.head_only = true;  // no body is ever read
    auto op = engine.perform(std::move(r));
    http::Response got = co_await std::move(op);

    using F = http::Response::Failure;
    // A URL failure is reported with the probe's own URL or none at all; redirect and sending
    // failures show the URL held in the response.
    switch (got.failure) {
        case F::None: break;
        case F::Url:
            if (got.detail == "unusable") co_return failed(std::move(out), fmt::format("builder error for url ({})", shown(p.url)));
            co_return failed(std::move(out), "builder error");
        case F::Redirect: co_return failed(std::move(out), fmt::format("error following redirect for url ({})", shown(got.url)));
        default: co_return failed(std::move(out), fmt::format("error sending request for url ({})", shown(got.url)));
    }
    // Any status counts as reachable once there is no failure: a 503 gives reachable true with
    // status 503.
    out.reachable = true;
    out.latency_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(got.head_at - start).count());
    out.status = static_cast<std::uint16_t>(got.status);
    co_return out;
}

}  // namespace

// All six keys are written each time, in this order; an absent latency, status or error becomes
// null rather than a missing key.
nlohmann::ordered_json endpoint_check_to_json(const EndpointCheck& c) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["name"] = c.name;
    o["url"] = c.url;
    o["reachable"] = c.reachable;
    o["latency_ms"] = c.latency_ms ? nlohmann::ordered_json(*c.latency_ms) : nlohmann::ordered_json(nullptr);
    o["status"] = c.status ? nlohmann::ordered_json(*c.status) : nlohmann::ordered_json(nullptr);
    o["error"] = c.error ? nlohmann::ordered_json(*c.error) : nlohmann::ordered_json(nullptr);
    return o;
}

nlohmann::ordered_json endpoint_checks_to_json(const std::vector<EndpointCheck>& checks) {
    nlohmann::ordered_json a = nlohmann::ordered_json::array();
    for (const auto& c : checks) a.push_back(endpoint_check_to_json(c));
    return a;
}

// Unusable manual settings (empty host, port 0, or a host that does not survive URL parsing) fall
// back to Automatic instead of giving an error. An unknown mode does the same.
ProxyChoice choose_proxy(const ProxySettings& s) {
    if (s.mode == "none") return {ProxyChoice::Kind::None, ""};
    if (s.mode == "manual" && !s.host.empty() && s.port != 0) {
        std::string text = fmt::format("http://{}:{}", s.host, s.port);
        UrlHandle u(curl_url());
        // The text is parsed back to see whether the host stayed a host. With host "a/b" and port
        // 8080 the parser finds host "a" and path "/b:8080", so the path test rejects it.
        auto host = u && curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) == CURLUE_OK
                        ? url_part(u.get(), CURLUPART_HOST)
                        : std::nullopt;
        // A host that bleeds into another URL part ("a/b", "a@b") is not a usable proxy.
        if (host && !host->empty() && url_part(u.get(), CURLUPART_PATH).value_or("/") == "/" &&
            !url_part(u.get(), CURLUPART_USER) && !url_part(u.get(), CURLUPART_QUERY) &&
            !url_part(u.get(), CURLUPART_FRAGMENT) && url_part(u.get(), CURLUPART_PORT) == std::to_string(s.port))
            return {ProxyChoice::Kind::Manual, std::move(text)};
    }
    return {ProxyChoice::Kind::Automatic, ""};
}

// The environment wins over the configuration, and a blank candidate is skipped like an absent
// one. The base must already be without trailing slashes, or the default URL gets a double slash.
std::string updater_probe_url(const std::optional<std::string>& env, const std::optional<std::string>& configured,
                              std::string_view trimmed_base) {
    for (const auto* candidate : {&env, &configured}) {
        if (!*candidate) continue;
        std::string_view t = trim_ascii(**candidate);
        if (!t.empty()) return std::string(t);
    }
    return std::string(trimmed_base) + "/launcher-updates/latest.json";
}

std::optional<std::string> first_configured_endpoint(const nlohmann::json& plugins) {
    if (!plugins.is_object()) return std::nullopt;
    auto up = plugins.find("updater");
    if (up == plugins.end() || !up->is_object()) return std::nullopt;
    auto eps = up->find("endpoints");
    // Only the first entry is looked at: if it is not a string, the result is nullopt even when
    // later entries are strings.
    if (eps == up->end() || !eps->is_array() || eps->empty() || !(*eps)[0].is_string()) return std::nullopt;
    return (*eps)[0].get<std::string>();
}

// The order here is the order of the reply. Only the third probe sets the updater flag, which
// makes run_connection_test give it the updater's trust.
std::vector<Probe> connection_probes(std::string_view website_base, std::string_view updater_url,
                                     std::string_view live_manifest_url) {
    const std::string base(without_trailing_slashes(website_base));
    return {
        {"Site web", base + "/api/launcher/min-version"},
        {"État du serveur", base + "/api/server-status"},
        {"CDN des mises à jour", std::string(updater_url), true},
        {"CDN du jeu", std::string(live_manifest_url)},
    };
}

asio::awaitable<Result<std::vector<EndpointCheck>>> run_connection_test(http::Engine& engine, ProxyChoice proxy,
                                                                        std::vector<Probe> probes, ProbeOptions options) {
    using Out = Result<std::vector<EndpointCheck>>;
    // Built before the first request and shared by all flagged probes, hence the break. If it
    // fails, no probe is sent.
    std::shared_ptr<const http::Trust> updater_trust;
    for (const auto& p : probes) {
        if (!p.updater_client) continue;
        auto trust = updater::updater_trust(engine, options.updater_ca_file, options.updater_extra_ca_pem);
        if (!trust) co_return Out(std::move(trust).error());
        updater_trust = std::move(trust).value();
        break;
    }
    const http::ProxyConfig config = proxy_config(proxy);
    std::vector<EndpointCheck> out;
    out.reserve(probes.size());
    // One at a time, so the timeouts add up: four silent endpoints take about four times
    // options.timeout.
    for (const auto& p : probes) {
        auto op = probe_one(engine, config, p, options, p.updater_client ? updater_trust : nullptr);
        out.push_back(co_await std::move(op));
    }
    co_return Out(std::move(out));
}

// Takes its App and settings by value, so the coroutine keeps its own copies while suspended.
// app.http must not be null.
asio::awaitable<Result<std::vector<EndpointCheck>>> test_connection(App app, ProxySettings settings) {
    const ProxyChoice proxy = choose_proxy(settings);
    const std::string base = general_bridge::website_base();
    const std::string trimmed(without_trailing_slashes(base));
    const std::string updater =
        updater_probe_url(env_text("VELMAR_UPDATER_URL"),
                          first_configured_endpoint(general_bridge::app_identity(app).plugins), trimmed);
    // The update endpoint is probed as the updater reaches it.
    const auto configured = updater::updater_config(app);
    ProbeOptions options;
    options.updater_ca_file = configured->ca_file;
    options.updater_extra_ca_pem = configured->extra_ca_pem;
    auto op = run_connection_test(*app.http, proxy, connection_probes(base, updater, general_bridge::live_manifest_url()), options);
    co_return co_await std::move(op);
}

}  // namespace velmar
