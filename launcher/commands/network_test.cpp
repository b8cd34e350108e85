/*
 * Sends one GET per probe and reports whether the endpoint answered, how long that took and with
 * which HTTP status. test_connection_blocking gathers the proxy choice, the URLs and the updater's
 * trust material, run_connection_test prepares a single curl handle, and ProbeClient runs the
 * probes over it one after another. A complete final response head counts as reachable whatever
 * its status, so a 503 still proves the network path. The failure of one probe lands in its own
 * EndpointCheck, while an error Result means that no probe ran.
 */
#include "common/text.hpp"
#include "launcher/commands/network_test.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "launcher/commands/general_commands_bridge.hpp"
#include "launcher/http/tls_trust.hpp"
#include "launcher/platform/environment.hpp"
#include "launcher/updater/fetch.hpp"
#include "launcher/updater/updater.hpp"

namespace velmar {

namespace {

using Clock = std::chrono::steady_clock;

// The result is a view into the caller's storage and must not outlive it. Text made only of blanks
// gives an empty view.
std::string_view trim_blank(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// An environment value that is set and valid text.
std::optional<std::string> env_text(const char* name) {
    auto v = platform::env_value(name);
    // Text that is not UTF-8 counts as unset: the updater URL ends up in the JSON report, and
    // nlohmann's dump throws on invalid UTF-8 by default. A variable that is set but empty still
    // comes back as an empty string, so callers test for that.
    if (!v || !is_valid_utf8(*v)) return std::nullopt;
    return v;
}

// Changes ASCII letters only, independent of the locale, so the bytes of multi-byte characters
// stay intact.
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

// Copies the part and releases curl's own buffer with curl_free. nullopt also covers a part the
// URL simply does not have, such as a user or a query, and choose_proxy relies on that.
std::optional<std::string> url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
    char* out = nullptr;
    if (curl_url_get(u, part, &out, flags) != CURLUE_OK || !out) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
}

// The URL as the error texts show it: lower-case scheme and host, no default port, "/" for an empty path.
std::string normalised(CURLU* u) {
    // The lower-case host is written back into `u`, so later reads of the handle see it too. Host
    // "CDN" with port 443 under https comes out as "cdn" without a port.
    if (auto host = url_part(u, CURLUPART_HOST)) curl_url_set(u, CURLUPART_HOST, lower(*host).c_str(), 0);
    return url_part(u, CURLUPART_URL, CURLU_NO_DEFAULT_PORT).value_or("");
}

enum class ParseOutcome { Ok, Unparsable, Unusable };

// Parses an absolute http(s) URL; `Unusable` is a URL that parses but has no host or another scheme.
ParseOutcome parse_target(CURLU* u, const std::string& text) {
    // The flag lets curl accept schemes it does not know, so such a URL reaches the check below
    // and gets the error text that names it. Text without a scheme still fails here, because curl
    // is not told to guess one.
    if (curl_url_set(u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return ParseOutcome::Unparsable;
    auto scheme = url_part(u, CURLUPART_SCHEME);
    auto host = url_part(u, CURLUPART_HOST);
    if (!scheme || (*scheme != "http" && *scheme != "https") || !host || host->empty())
        return ParseOutcome::Unusable;
    return ParseOutcome::Ok;
}

// The standard proxy variables, upper case first, for a target scheme.
std::string automatic_proxy_for(const std::string& scheme) {
    // An empty or non-UTF-8 value does not end the search: with HTTPS_PROXY set to "" the
    // lower-case https_proxy is still tried.
    auto first = [](std::initializer_list<const char*> names) -> std::string {
        for (const char* n : names)
            if (auto v = env_text(n); v && !v->empty()) return *v;
        return "";
    };
    // The variables for the scheme win; ALL_PROXY is read only when they yield nothing.
    std::string p = scheme == "https" ? first({"HTTPS_PROXY", "https_proxy"}) : first({"HTTP_PROXY", "http_proxy"});
    if (p.empty()) p = first({"ALL_PROXY", "all_proxy"});
    return p;
}

std::string automatic_no_proxy() {
    for (const char* n : {"NO_PROXY", "no_proxy"})
        if (auto v = env_text(n); v && !v->empty()) return *v;
    return "";
}

// Other 3xx codes, 304 for example, are final answers and are reported as they are.
bool is_redirect_status(long s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

// One HTTP exchange up to the end of the response head.
struct HeadCapture {
    long status = 0;
    // Belongs to the head being read; on_header clears it at each new status line.
    std::optional<std::string> location;
    // Set at the blank line that ends a head outside the 1xx range. This flag, not curl's result
    // code, tells probe() that an answer arrived.
    bool complete = false;
    // When the head was complete; meaningful only if `complete` is set.
    Clock::time_point at{};
};

// curl hands over one complete header line per call. Returning anything but the line's length
// makes it abort the transfer, which is how the wait ends early.
size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* cap = static_cast<HeadCapture*>(user);
    const size_t len = size * n;
    std::string_view line(data, len);
    if (line.starts_with("HTTP/")) {
        // One exchange can bring several heads, such as a 103 followed by a 200, so nothing from
        // the earlier head may leak into the later one.
        cap->location.reset();
        cap->status = 0;
        const auto sp = line.find(' ');
        // Takes the three characters after the first space: "HTTP/1.1 301 Moved" gives 301 and
        // "HTTP/2 200" gives 200. The copy is needed because strtol wants a terminated string and
        // curl's buffer has no terminator.
        if (sp != std::string_view::npos) cap->status = std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
        return len;
    }
    if (line == "\r\n" || line == "\n") {
        if (cap->status >= 100 && cap->status < 200) return len;  // informational: the real head follows
        cap->complete = true;
        cap->at = Clock::now();
        return 0;  // the head is all we wait for: stop before any body
    }
    const auto colon = line.find(':');
    // Header names ignore case, and HTTP/2 sends them in lower case. If the header is repeated,
    // the last one wins.
    if (colon != std::string_view::npos && lower(std::string(line.substr(0, colon))) == "location") {
        // Trimming also takes off the line ending, which curl leaves on the line.
        std::string_view v = trim_blank(line.substr(colon + 1));
        cap->location = std::string(v);
    }
    return len;
}

// Without a write callback curl would print body data to stdout. Accepting zero bytes aborts the
// transfer instead.
size_t on_body(char*, size_t size, size_t n, void*) {
    (void)size;
    (void)n;
    return 0;
}

// Runs probes one at a time over a single easy handle, which curl allows only one thread to use at
// once. Options are set afresh for every hop, so one probe's trust or proxy settings do not reach
// the next.
class ProbeClient {
public:
    ProbeClient(EasyHandle easy, ProxyChoice proxy, ProbeOptions options, std::optional<updater::ClientTrust> updater_trust)
        : easy_(std::move(easy)), proxy_(std::move(proxy)), options_(std::move(options)), updater_trust_(std::move(updater_trust)) {}

    EndpointCheck probe(const Probe& p) {
        const auto start = Clock::now();
        // One deadline covers the whole redirect chain. With a timeout of 5000 ms and a first hop
        // that took 3000 ms, the second hop gets 2000 ms.
        const auto deadline = start + options_.timeout;
        EndpointCheck out;
        out.name = p.name;
        out.url = p.url;

        UrlHandle url(curl_url());
        if (!url) return failed(std::move(out), "builder error");
        switch (parse_target(url.get(), p.url)) {
            case ParseOutcome::Unparsable: return failed(std::move(out), "builder error");
            case ParseOutcome::Unusable:
                return failed(std::move(out), fmt::format("builder error for url ({})", normalised(url.get())));
            case ParseOutcome::Ok: break;
        }

        int followed = 0;
        while (true) {
            const std::string current = normalised(url.get());
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            // Zero must not reach CURLOPT_TIMEOUT_MS, where it means no limit at all. A remainder
            // under one millisecond is rounded down to zero and so ends here as well.
            if (left.count() <= 0) return failed(std::move(out), sending_error(current));

            HeadCapture cap;
            CURL* c = easy_.get();
            // Also drops the previous hop's CURLOPT_HEADERDATA, which pointed at a HeadCapture
            // that no longer exists.
            curl_easy_reset(c);
            // Keeps curl from using signals for timeouts, which a program with several threads
            // must avoid.
            curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
            // The updater's probe uses the updater's own trust settings. If they are absent or
            // cannot be applied, the probe fails rather than falling back to the general ones,
            // since the result would then say nothing about updates.
            if (!p.updater_client) http::apply_tls_trust(c);
            else if (!updater_trust_ || !updater_trust_->apply(c)) return failed(std::move(out), "builder error");
            curl_easy_setopt(c, CURLOPT_URL, current.c_str());
            curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
            // Redirects are followed by the loop instead, so that the deadline, the scheme check
            // and the proxy choice apply to each hop.
            curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
            curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
            curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
            curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
            curl_easy_setopt(c, CURLOPT_HEADERDATA, &cap);
            curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
            // For https through a proxy, the proxy answers the CONNECT request with a head of its
            // own. If on_header saw it, a proxy's 200 would end the probe before the target was
            // contacted.
            curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
            // Chosen again at every hop, because a redirect from http to https can call for
            // another proxy variable.
            apply_proxy(c, url_part(url.get(), CURLUPART_SCHEME).value_or("http"));

            // The result is ignored on purpose: on_header stops the transfer once it has the head,
            // so curl reports an error even for a good answer.
            curl_easy_perform(c);
            if (!cap.complete) return failed(std::move(out), sending_error(current));

            // A redirect status without a Location has nowhere to go and is reported below as a
            // reachable endpoint with that status.
            if (is_redirect_status(cap.status) && cap.location && !cap.location->empty()) {
                // With max_redirects at 3, three redirects are followed and a fourth one fails the
                // probe. `current` is a copy taken before the URL changes, so the error names the
                // page that redirected.
                if (followed >= options_.max_redirects) return failed(std::move(out), redirect_error(current));
                // Relative locations resolve against the current URL.
                if (curl_url_set(url.get(), CURLUPART_URL, cap.location->c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
                    return failed(std::move(out), redirect_error(current));
                // The scheme and host are checked again because the flag above lets a Location
                // with a foreign scheme parse.
                auto scheme = url_part(url.get(), CURLUPART_SCHEME);
                auto host = url_part(url.get(), CURLUPART_HOST);
                if (!scheme || (*scheme != "http" && *scheme != "https") || !host || host->empty())
                    return failed(std::move(out), redirect_error(current));
                ++followed;
                continue;
            }

            out.reachable = true;
            // Measured from the start of the probe, so it includes name lookup, connection setup
            // and all redirects, but no body.
            out.latency_ms = static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(cap.at - start).count());
            out.status = static_cast<std::uint16_t>(cap.status);
            return out;
        }
    }

private:
    // Name and URL are kept and the rest is overwritten, so a check holds either a status and a
    // latency or an error text.
    static EndpointCheck failed(EndpointCheck c, std::string error) {
        c.reachable = false;
        c.latency_ms.reset();
        c.status.reset();
        c.error = std::move(error);
        return c;
    }
    static std::string sending_error(const std::string& url) {
        return fmt::format("error sending request for url ({})", url);
    }
    static std::string redirect_error(const std::string& url) {
        return fmt::format("error following redirect for url ({})", url);
    }

    void apply_proxy(CURL* c, const std::string& scheme) {
        // An empty proxy text switches off libcurl's own reading of the environment.
        switch (proxy_.kind) {
            case ProxyChoice::Kind::None:
                curl_easy_setopt(c, CURLOPT_PROXY, "");
                break;
            case ProxyChoice::Kind::Manual:
                curl_easy_setopt(c, CURLOPT_PROXY, proxy_.url.c_str());
                // Clears the exclusion list, so a NO_PROXY variable in the environment cannot
                // route a target around the chosen proxy.
                curl_easy_setopt(c, CURLOPT_NOPROXY, "");
                break;
            case ProxyChoice::Kind::Automatic: {
                auto_proxy_ = automatic_proxy_for(scheme);
                auto_no_proxy_ = automatic_no_proxy();
                curl_easy_setopt(c, CURLOPT_PROXY, auto_proxy_.c_str());
                curl_easy_setopt(c, CURLOPT_NOPROXY, auto_no_proxy_.c_str());
                break;
            }
        }
    }

    EasyHandle easy_;
    ProxyChoice proxy_;
    ProbeOptions options_;
    std::optional<updater::ClientTrust> updater_trust_;
    std::string auto_proxy_, auto_no_proxy_;
};

}  // namespace

// ordered_json keeps the keys in the order they are written here. Missing values become null
// instead of being left out, so the object has the same six keys for success and failure.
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

// Manual settings that cannot be used, and mode names not known here, end in the automatic choice
// and not in a direct connection.
ProxyChoice choose_proxy(const ProxySettings& s) {
    if (s.mode == "none") return {ProxyChoice::Kind::None, ""};
    if (s.mode == "manual" && !s.host.empty() && s.port != 0) {
        std::string text = fmt::format("http://{}:{}", s.host, s.port);
        UrlHandle u(curl_url());
        // Parsing the joined text shows whether the host stayed whole: "a/b" with port 8080 parses
        // as host "a" and path "/b:8080", so the path test below rejects it.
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

std::string trim_trailing_slashes(std::string_view base) {
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    return std::string(base);
}

// The environment wins over the configured endpoint, and the website's manifest comes last. A
// candidate of blanks only is skipped as if it were not given.
std::string updater_probe_url(const std::optional<std::string>& env, const std::optional<std::string>& configured,
                              std::string_view trimmed_base) {
    for (const auto* candidate : {&env, &configured}) {
        if (!*candidate) continue;
        std::string_view t = trim_blank(**candidate);
        if (!t.empty()) return std::string(t);
    }
    // The path brings its own slash, so the base must arrive without a trailing one.
    return std::string(trimmed_base) + "/launcher-updates/latest.json";
}

std::optional<std::string> first_configured_endpoint(const nlohmann::json& plugins) {
    if (!plugins.is_object()) return std::nullopt;
    auto up = plugins.find("updater");
    if (up == plugins.end() || !up->is_object()) return std::nullopt;
    auto eps = up->find("endpoints");
    // The emptiness test has to come before [0], because indexing a const JSON array out of range
    // is undefined. Only the first entry counts: if it is not a string, later ones are not tried.
    if (eps == up->end() || !eps->is_array() || eps->empty() || !(*eps)[0].is_string()) return std::nullopt;
    return (*eps)[0].get<std::string>();
}

// The order here is the order of the report. The website base may come with trailing slashes,
// since they are removed below.
std::vector<Probe> connection_probes(std::string_view website_base, std::string_view updater_url,
                                     std::string_view live_manifest_url) {
    const std::string base = trim_trailing_slashes(website_base);
    return {
        {"Site web", base + "/api/launcher/min-version"},
        {"État du serveur", base + "/api/server-status"},
        {"CDN des mises à jour", std::string(updater_url), true},
        {"CDN du jeu", std::string(live_manifest_url)},
    };
}

// Probes run in sequence, so four dead endpoints can take up to about four times the timeout.
Result<std::vector<EndpointCheck>> run_connection_test(const ProxyChoice& proxy, const std::vector<Probe>& probes,
                                                       const ProbeOptions& options) {
    // curl's global setup runs once per process and its outcome is remembered, so a failure here
    // makes every later test fail as well.
    static const bool curl_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    if (!curl_ready) return make_error("builder error");
    EasyHandle easy(curl_easy_init());
    if (!easy) return make_error("builder error");
    std::optional<updater::ClientTrust> updater_trust;
    // The trust material is built once, and only if some probe needs it. If that fails, the whole
    // test ends before the first request.
    for (const auto& p : probes) {
        if (!p.updater_client) continue;
        auto trust = updater::ClientTrust::make(options.updater_ca_file, options.updater_extra_ca_pem);
        if (!trust) return std::move(trust).error();
        updater_trust = std::move(trust).value();
        break;
    }
    ProbeClient client(std::move(easy), proxy, options, std::move(updater_trust));
    std::vector<EndpointCheck> out;
    out.reserve(probes.size());
    for (const auto& p : probes) out.push_back(client.probe(p));
    return out;
}

// Holds the calling thread until the last probe has finished or timed out.
Result<std::vector<EndpointCheck>> test_connection_blocking(const ProxySettings& settings) {
    const ProxyChoice proxy = choose_proxy(settings);
    const std::string base = general_bridge::website_base();
    const std::string trimmed = trim_trailing_slashes(base);
    const std::string updater =
        updater_probe_url(env_text("VELMAR_UPDATER_URL"),
                          first_configured_endpoint(general_bridge::app_identity().plugins), trimmed);
    // The update endpoint is probed as the updater reaches it.
    const auto configured = updater::configured_updater();
    ProbeOptions options;
    options.updater_ca_file = configured->ca_file;
    options.updater_extra_ca_pem = configured->extra_ca_pem;
    return run_connection_test(proxy, connection_probes(base, updater, general_bridge::live_manifest_url()), options);
}

}  // namespace velmar
