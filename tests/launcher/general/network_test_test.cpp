/*
 * Checks the launcher's connection test from the single probe up to the four records it reports.
 * run_probes and probe send given URLs with a given proxy choice, while the local test_connection
 * goes through an App and lets the launcher collect its URLs from environment variables and the
 * updater configuration. For that reason the ScopedEnv values have to be in place before the call.
 * Servers on the loopback address play the remote hosts, with routes supplying a common set of
 * answers, delays and redirects. An endpoint that cannot be reached is an ordinary record; a
 * failed Result means the test itself could not run.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "launcher/dispatch/app.hpp"
#include "launcher/general/network_test.hpp"
#include "launcher/updater/updater.hpp"
#include "tests/support/foundation_fixtures.hpp"
#include "tests/support/http_fixtures.hpp"
#include "tests/support/loopback_http.hpp"
#include "tests/support/updater_fixtures.hpp"

using velmar::EndpointCheck;
using velmar::Probe;
using velmar::ProxyChoice;
using velmar::ProxySettings;
using velmar::testing::LoopbackHttp;
using velmar::testing::ScopedEnv;
using velmar::testing::unused_loopback_port;

namespace {

// A listener that accepts connections and never answers.
class SilentListener {
public:
    // The port in a is left at 0, so the system picks a free one and getsockname reads it back.
    // accept is never called: the kernel completes the handshake from the backlog, so a client
    // connects, sends its request and waits for an answer that does not come.
    SilentListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 8);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~SilentListener() { ::close(fd_); }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// No proxy variable from the machine leaks into a test.
struct NoProxyEnv {
    // Both spellings of each name are cleared, because lookups may use either. A test that uses
    // this declares it first, so a proxy variable it sets later for itself is the only one in
    // force.
    ScopedEnv v[8] = {{"HTTP_PROXY", std::nullopt},  {"http_proxy", std::nullopt}, {"HTTPS_PROXY", std::nullopt},
                      {"https_proxy", std::nullopt}, {"ALL_PROXY", std::nullopt},  {"all_proxy", std::nullopt},
                      {"NO_PROXY", std::nullopt},    {"no_proxy", std::nullopt}};
};

// The command's probes on an engine of their own.
velmar::Result<std::vector<EndpointCheck>> run_probes(ProxyChoice proxy, std::vector<Probe> probes,
                                                      velmar::ProbeOptions options = {}) {
    velmar::testing::EngineRig rig;
    return rig.run(velmar::run_connection_test(*rig.engine, std::move(proxy), std::move(probes), std::move(options)));
}

// The command's test on an engine of its own, with the built-in updater configuration unless one is given.
velmar::Result<std::vector<EndpointCheck>> test_connection(ProxySettings settings,
                                                           const velmar::updater::UpdaterConfig* updater = nullptr) {
    velmar::testing::EngineRig rig;
    velmar::App app;
    app.http = rig.engine;
    // The configuration is copied, so a caller can change its own between calls. Without one the
    // service stays unset.
    if (updater) app.services.updater = std::make_shared<const velmar::updater::UpdaterConfig>(*updater);
    return rig.run(velmar::test_connection(app, std::move(settings)));
}

// An unreachable URL still gives an ok result, with the failure in its record, and a list of one
// probe gives one record.
EndpointCheck probe(const std::string& url, ProxyChoice proxy = {}, velmar::ProbeOptions options = {}) {
    auto r = run_probes(proxy, {{"p", url}}, options);
    EXPECT_TRUE(r.ok());
    return r->at(0);
}

void routes(LoopbackHttp& s) {
    s.on("GET", "/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
    s.on("GET", "/slow404", [](const httplib::Request&, httplib::Response& res) {
        // The handler sleeps before the head is sent, so the delay counts toward the time to the
        // head.
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        res.status = 404;
        res.set_content("nope", "text/plain");
    });
    s.on("GET", "/teapot", [](const httplib::Request&, httplib::Response& res) { res.status = 503; });
    // The number is the count of redirects still to come: /chain/2 leads to /chain/1, then to
    // /chain/0, which answers 204.
    s.on("GET", R"(/chain/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        int n = std::stoi(req.matches[1]);
        if (n == 0) {
            res.status = 204;
            return;
        }
        res.status = 302;
        res.set_header("Location", fmt::format("/chain/{}", n - 1));
    });
    s.on("GET", "/loop", [](const httplib::Request&, httplib::Response& res) {
        res.status = 301;
        res.set_header("Location", "loop");
    });
    s.on("GET", "/to-ftp", [](const httplib::Request&, httplib::Response& res) {
        res.status = 307;
        res.set_header("Location", "ftp://127.0.0.1/file");
    });
    s.on("GET", "/big", [](const httplib::Request&, httplib::Response& res) {
        // An endless body: the probe must not wait for it.
        res.set_content_provider("application/octet-stream", [](size_t, httplib::DataSink& sink) {
            static const std::string chunk(64 * 1024, 'x');
            return sink.write(chunk.data(), chunk.size());
        });
    });
}

}  // namespace

TEST(ConnectionProbe, ReachabilityStatusAndErrors) {
    NoProxyEnv env;
    LoopbackHttp s;
    routes(s);
    const int dead = unused_loopback_port();
    const std::string p = std::to_string(s.port());
    struct Case {
        std::string url;
        bool reachable;
        std::optional<std::uint16_t> status;
        std::optional<std::string> error;
    };
    // Ten redirects are followed and an eleventh is not. /chain/11 uses up its ten on the way to
    // /chain/1, so the error names that URL. Text that does not parse as an absolute URL gives a
    // bare builder error, while a parsed URL with another scheme is named in it. The dead port's
    // error shows the parsed form, with a lower-case scheme and an added slash.
    const std::vector<Case> cases = {
        {s.url("/ok"), true, 200, std::nullopt},
        {s.url("/teapot"), true, 503, std::nullopt},
        {s.url("/big"), true, 200, std::nullopt},
        {s.url("/chain/10"), true, 204, std::nullopt},
        {s.url("/chain/11"), false, std::nullopt, "error following redirect for url (http://127.0.0.1:" + p + "/chain/1)"},
        {s.url("/loop"), false, std::nullopt, "error following redirect for url (http://127.0.0.1:" + p + "/loop)"},
        {s.url("/to-ftp"), false, std::nullopt, "error following redirect for url (http://127.0.0.1:" + p + "/to-ftp)"},
        {fmt::format("HTTP://127.0.0.1:{}", dead), false, std::nullopt,
         fmt::format("error sending request for url (http://127.0.0.1:{}/)", dead)},
        {"not a url", false, std::nullopt, "builder error"},
        {"", false, std::nullopt, "builder error"},
        {"/api/launcher/min-version", false, std::nullopt, "builder error"},
        {"ftp://127.0.0.1/x", false, std::nullopt, "builder error for url (ftp://127.0.0.1/x)"},
        {"file:///etc/passwd", false, std::nullopt, "builder error for url (file:///etc/passwd)"},
    };
    for (const auto& c : cases) {
        EndpointCheck got = probe(c.url);
        // The record keeps the URL as it was given, capitals included, unlike the error text.
        EXPECT_EQ(got.url, c.url);
        EXPECT_EQ(got.reachable, c.reachable) << c.url;
        EXPECT_EQ(got.status, c.status) << c.url;
        EXPECT_EQ(got.error, c.error) << c.url;
        // A latency is present exactly when an answer came, whatever its status: the 503 has one.
        EXPECT_EQ(got.latency_ms.has_value(), c.reachable) << c.url;
    }
}

TEST(ConnectionProbe, LatencyIsWholeMillisecondsToTheHead) {
    NoProxyEnv env;
    LoopbackHttp s;
    routes(s);
    EndpointCheck got = probe(s.url("/slow404"));
    EXPECT_TRUE(got.reachable);
    EXPECT_EQ(got.status, 404);
    ASSERT_TRUE(got.latency_ms);
    EXPECT_GE(*got.latency_ms, 250u);
    EXPECT_LT(*got.latency_ms, 5000u);
    EXPECT_EQ(got.error, std::nullopt);
}

TEST(ConnectionProbe, SilentHostTimesOutAfterFiveSecondsAndTheNextProbeRuns) {
    NoProxyEnv env;
    SilentListener silent;
    LoopbackHttp s;
    routes(s);
    const auto start = std::chrono::steady_clock::now();
    auto r = run_probes({}, {{"a", fmt::format("http://127.0.0.1:{}/x", silent.port())}, {"b", s.url("/ok")}});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0].error, fmt::format("error sending request for url (http://127.0.0.1:{}/x)", silent.port()));
    EXPECT_FALSE((*r)[0].reachable);
    EXPECT_TRUE((*r)[1].reachable);
    // The bound sits 100 ms below the five-second limit, which leaves room for timer rounding.
    EXPECT_GE(took, std::chrono::milliseconds(4900));
}

TEST(ConnectionProbe, ProxyModes) {
    NoProxyEnv env;
    LoopbackHttp target;
    routes(target);
    LoopbackHttp proxy;
    // 203 is a status that routes never sends, so seeing it proves the proxy gave the answer.
    proxy.on("GET", ".*", [](const httplib::Request&, httplib::Response& res) { res.status = 203; });
    // The .invalid domain is reserved and does not resolve, so a probe of this URL can succeed
    // only through the proxy.
    const std::string via_proxy = "http://launcher-test.invalid/probe";
    // The check and the request targets the proxy received meanwhile.
    const auto proxied = [&](const std::string& url, ProxyChoice choice) {
        // The proxy's list of requests grows over the whole test. Taking its length first isolates
        // what this probe adds: with 3 entries before and 4 after, only index 3 is copied.
        const std::size_t before = proxy.requests().size();
        EndpointCheck c = probe(url, choice);
        const auto all = proxy.requests();
        std::vector<std::string> seen;
        for (std::size_t i = before; i < all.size(); ++i) seen.push_back(all[i].target);
        return std::make_pair(c, seen);
    };

    const std::uint16_t pp = proxy.port();
    // Manual: every request goes to the proxy, in absolute form.
    auto [manual, manual_seen] = proxied(via_proxy, velmar::choose_proxy({"manual", "127.0.0.1", pp}));
    EXPECT_EQ(manual.status, 203);
    EXPECT_EQ(manual_seen, std::vector<std::string>{via_proxy});

    {
        // Lives only to the end of this block, so the last check of the test runs without it.
        ScopedEnv http_proxy("HTTP_PROXY", fmt::format("http://127.0.0.1:{}", pp));
        // Automatic reads the upper-case variable; "Manual" is not "manual".
        for (const ProxySettings& s : {ProxySettings{"auto", "", 0}, ProxySettings{"Manual", "127.0.0.1", 1},
                                       ProxySettings{"manual", "127.0.0.1", 0}, ProxySettings{"manual", "", pp}}) {
            // Each of these settings falls back to the automatic proxy. "Manual" with port 1 would
            // miss the proxy if it were taken as manual; port 0 and the empty host make the other
            // two incomplete.
            auto [c, seen_now] = proxied(via_proxy, velmar::choose_proxy(s));
            EXPECT_EQ(c.status, 203) << s.mode;
            EXPECT_EQ(seen_now.size(), 1u) << s.mode;
        }
        // None: direct, whatever the environment says.
        auto [direct, direct_seen] = proxied(target.url("/ok"), velmar::choose_proxy({"none", "127.0.0.1", pp}));
        EXPECT_EQ(direct.status, 200);
        EXPECT_TRUE(direct_seen.empty());
        // NO_PROXY exempts hosts from the automatic proxy.
        ScopedEnv no_proxy("NO_PROXY", "127.0.0.1");
        // HTTP_PROXY still names the proxy here, so a direct answer can come only from the
        // exemption.
        auto [exempt, exempt_seen] = proxied(target.url("/ok"), velmar::choose_proxy({"auto", "", 0}));
        EXPECT_EQ(exempt.status, 200);
        EXPECT_TRUE(exempt_seen.empty());
    }
    // Automatic without variables: direct.
    auto [plain, plain_seen] = proxied(target.url("/ok"), velmar::choose_proxy({"auto", "", 0}));
    EXPECT_EQ(plain.status, 200);
    EXPECT_TRUE(plain_seen.empty());
}

TEST(ConnectionProbe, ProxyChoice) {
    using K = ProxyChoice::Kind;
    struct Case {
        ProxySettings in;
        ProxyChoice want;
    };
    // Manual needs the exact lower-case word, a host without a space, slash or @, and a port other
    // than 0. Anything less becomes Automatic, not None and not an error, so "None" with a capital
    // still follows the environment's proxy.
    const std::vector<Case> cases = {
        {{"manual", "proxy.lan", 3128}, {K::Manual, "http://proxy.lan:3128"}},
        {{"manual", "proxy.lan", 0}, {K::Automatic, ""}},
        {{"manual", "", 3128}, {K::Automatic, ""}},
        {{"Manual", "proxy.lan", 3128}, {K::Automatic, ""}},
        {{"manual", "bad host", 3128}, {K::Automatic, ""}},
        {{"manual", "a/b", 3128}, {K::Automatic, ""}},
        {{"manual", "user@h", 3128}, {K::Automatic, ""}},
        {{"none", "proxy.lan", 3128}, {K::None, ""}},
        {{"None", "", 0}, {K::Automatic, ""}},
        {{"auto", "proxy.lan", 3128}, {K::Automatic, ""}},
        {{"", "", 0}, {K::Automatic, ""}},
    };
    for (const auto& c : cases) EXPECT_EQ(velmar::choose_proxy(c.in), c.want) << c.in.mode << " " << c.in.host;
}

TEST(ConnectionTest, ProbeListAndUpdaterUrl) {
    auto probes = velmar::connection_probes("https://velmar.test//", "https://u.test/latest.json", "https://cdn.test/manifest-latest.json");
    ASSERT_EQ(probes.size(), 4u);
    // The order is part of the result: other tests here find the update endpoint at index 2 and
    // the game's at index 3. The base above ends in two slashes, and the joined URLs still have
    // one.
    const std::vector<std::pair<std::string, std::string>> want = {
        {"Site web", "https://velmar.test/api/launcher/min-version"},
        {"État du serveur", "https://velmar.test/api/server-status"},
        {"CDN des mises à jour", "https://u.test/latest.json"},
        {"CDN du jeu", "https://cdn.test/manifest-latest.json"},
    };
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(probes[i].name, want[i].first);
        EXPECT_EQ(probes[i].url, want[i].second);
        // Only the update endpoint is reached by the updater's own client.
        EXPECT_EQ(probes[i].updater_client, i == 2) << probes[i].name;
    }
    EXPECT_EQ(velmar::connection_probes("https://velmar.test", "u", "m")[0].url, "https://velmar.test/api/launcher/min-version");

    struct Case {
        std::optional<std::string> env, configured;
        std::string want;
    };
    // The variable comes first, then the configured endpoint, then a path under the base. Values
    // are trimmed, and one that is blank after trimming counts as absent, so three spaces fall
    // through to the configured URL.
    const std::vector<Case> cases = {
        {"  https://env.test/u.json \t", "https://cfg.test/u.json", "https://env.test/u.json"},
        {"   ", "https://cfg.test/u.json", "https://cfg.test/u.json"},
        {std::nullopt, " https://cfg.test/u.json ", "https://cfg.test/u.json"},
        {"", "", "https://base.test/launcher-updates/latest.json"},
        {std::nullopt, std::nullopt, "https://base.test/launcher-updates/latest.json"},
    };
    for (const auto& c : cases) EXPECT_EQ(velmar::updater_probe_url(c.env, c.configured, "https://base.test"), c.want);

    using nlohmann::json;
    EXPECT_EQ(velmar::first_configured_endpoint(json{{"updater", {{"endpoints", {"a", "b"}}}}}), "a");
    // Only the first entry is looked at: one that is not text gives nothing, and the "b" behind it
    // is not tried.
    EXPECT_EQ(velmar::first_configured_endpoint(json{{"updater", {{"endpoints", {1, "b"}}}}}), std::nullopt);
    EXPECT_EQ(velmar::first_configured_endpoint(json{{"updater", {{"endpoints", json::array()}}}}), std::nullopt);
    EXPECT_EQ(velmar::first_configured_endpoint(json{{"updater", json::object()}}), std::nullopt);
    EXPECT_EQ(velmar::first_configured_endpoint(json::object()), std::nullopt);
}

TEST(ConnectionTest, FourRecordsFromTheEnvironment) {
    NoProxyEnv env;
    LoopbackHttp s;
    routes(s);
    s.port();
    ScopedEnv base("VELMAR_WEBSITE_BASE", s.url("//"));
    ScopedEnv upd("VELMAR_UPDATER_URL", "  " + s.url("/chain/2") + " ");
    // Nothing listens on this port, so the fourth record shows the shape of a failure beside those
    // that were answered.
    ScopedEnv man("VELMAR_GAME_MANIFEST_URL", fmt::format("http://127.0.0.1:{}/m", unused_loopback_port()));
    auto r = test_connection({"none", "", 0});
    ASSERT_TRUE(r.ok());
    auto j = velmar::endpoint_checks_to_json(*r);
    ASSERT_EQ(j.size(), 4u);
    EXPECT_EQ(j[0]["name"], "Site web");
    EXPECT_EQ(j[0]["url"], s.url("/api/launcher/min-version"));
    // The server has no such route. A 404 is still an answer, so the record counts as reachable
    // and has no error.
    EXPECT_EQ(j[0]["status"], 404);
    EXPECT_EQ(j[1]["url"], s.url("/api/server-status"));
    EXPECT_EQ(j[2]["url"], s.url("/chain/2"));
    EXPECT_EQ(j[2]["status"], 204);
    EXPECT_EQ(j[3]["name"], "CDN du jeu");
    EXPECT_EQ(j[3]["reachable"], false);
    EXPECT_TRUE(j[3]["latency_ms"].is_null());
    EXPECT_TRUE(j[3]["status"].is_null());
    // Every key always present, in order.
    std::vector<std::string> keys;
    for (auto it = j[3].begin(); it != j[3].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "url", "reachable", "latency_ms", "status", "error"}));
    EXPECT_TRUE(j[0]["error"].is_null());
}

TEST(ConnectionTest, UpdaterOverrideThatIsNotTextCountsAsAbsent) {
    ScopedEnv base("VELMAR_WEBSITE_BASE", std::string("http://127.0.0.1:1"));
    // The byte 0xff never occurs in UTF-8, so this value is not valid text and the next source is
    // used.
    ScopedEnv upd("VELMAR_UPDATER_URL", std::string("http://x\xff/"));
    ScopedEnv man("VELMAR_GAME_MANIFEST_URL", std::string("http://127.0.0.1:1/m"));
    auto r = test_connection({"none", "", 0});
    ASSERT_TRUE(r.ok());
    EXPECT_NE((*r)[2].url, "http://x\xff/");
    // Only the path is compared, so the test does not depend on the host it falls back to.
    EXPECT_TRUE((*r)[2].url.ends_with("/launcher-updates/latest.json")) << (*r)[2].url;
}

TEST(ConnectionTest, ConfiguredUpdaterEndpointWithoutOverride) {
    NoProxyEnv env;
    LoopbackHttp s;
    routes(s);
    ScopedEnv base("VELMAR_WEBSITE_BASE", s.url(""));
    ScopedEnv upd("VELMAR_UPDATER_URL", std::nullopt);
    ScopedEnv man("VELMAR_GAME_MANIFEST_URL", s.url("/ok"));
    auto cfg = velmar::updater::default_updater_config(VELMAR_LAUNCHER_VERSION);
    // Only the first endpoint is probed; the second has no route and would not have given the 204
    // expected below.
    cfg.endpoints = {s.url("/chain/1"), s.url("/never-used")};
    auto r = test_connection({"auto", "", 0}, &cfg);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ((*r)[2].url, s.url("/chain/1"));
    EXPECT_EQ((*r)[2].status, 204);
}

// Runs the connection test under six trust settings and compares the update record with what the
// updater's own check finds. The website shares the https server with the update endpoint, so a
// difference between their records comes from the trust of the client and not from the server.
TEST(ConnectionTest, UpdateEndpointIsProbedWithTheUpdatersTrust) {
    namespace vt = velmar::updater_testing;
    NoProxyEnv env;
    vt::TempDir dir;
    // The website and the update endpoint on one https server whose certificate the test CA signed.
    LoopbackHttp https({.tls = velmar::testing::test_ca().server()});
    https.on("GET", "/latest.json", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    https.on("GET", "/api/launcher/min-version", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"minVersion":null})", "application/json");
    });
    LoopbackHttp cdn;
    routes(cdn);
    ScopedEnv base("VELMAR_WEBSITE_BASE", https.url(""));
    ScopedEnv upd("VELMAR_UPDATER_URL", https.url("/latest.json"));
    ScopedEnv man("VELMAR_GAME_MANIFEST_URL", cdn.url("/ok"));
    const auto built_in = velmar::updater::default_updater_config(VELMAR_LAUNCHER_VERSION);

    // The authority is needed in two forms: ca_file takes a path, extra_ca_pem the PEM text
    // itself.
    const std::string server_ca_file = velmar::testing::test_ca().ca_cert.string();
    const std::string server_ca = vt::read_file(server_ca_file);
    const std::string stranger = velmar::testing::stranger_ca(dir.path()).string();
    struct Case {
        const char* name;
        std::optional<std::string> ca_file;
        std::optional<std::string> extra;
        bool reaches;
    };
    // The update endpoint is reached when the server's authority is in the bundle or given as the
    // extra one. The last case shows that an extra authority still counts beside a bundle that
    // does not help.
    const Case cases[] = {
        {"the system's authorities (the product)", std::nullopt, std::nullopt, false},
        {"the system's and the server's authority (the demo world)", std::nullopt, server_ca, true},
        {"the system's and an unrelated authority", std::nullopt, vt::read_file(stranger), false},
        {"the server's authority as the bundle", server_ca_file, std::nullopt, true},
        {"an unrelated bundle", stranger, std::nullopt, false},
        {"an unrelated bundle and the server's authority", stranger, server_ca, true},
    };
    for (const auto& c : cases) {
        auto cfg = built_in;
        cfg.ca_file = c.ca_file;
        cfg.extra_ca_pem = c.extra;
        auto r = test_connection({"none", "", 0}, &cfg);
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
        const EndpointCheck& update = (*r)[2];
        EXPECT_EQ(update.reachable, c.reaches) << c.name << ": " << update.error.value_or("");
        EXPECT_EQ(update.status, c.reaches ? std::optional<std::uint16_t>(204) : std::nullopt) << c.name;
        if (!c.reaches) {
            EXPECT_EQ(update.error, "error sending request for url (" + https.url("/latest.json") + ")") << c.name;
        }
        // The probe agrees with the updater's own check of the same endpoint.
        auto built = velmar::updater::build_updater(cfg);
        ASSERT_TRUE(built.ok()) << built.error().message();
        velmar::testing::EngineRig rig;
        // The endpoint answers 204, so the check succeeds as soon as the certificate is accepted.
        EXPECT_EQ(rig.run(built->check(*rig.engine)).ok(), c.reaches) << c.name;
        // The website's probes keep the trust of the launcher's other clients, which know no test authority.
        EXPECT_FALSE((*r)[0].reachable) << c.name;
        // The game's endpoint is on plain http, so the choice of authorities does not touch it.
        EXPECT_TRUE((*r)[3].reachable) << c.name;
    }

    // A bundle that cannot be read: the test's client cannot be built, as the updater's cannot.
    auto cfg = built_in;
    cfg.ca_file = (dir.path() / "absent.pem").string();
    cfg.extra_ca_pem = server_ca;
    auto r = test_connection({"none", "", 0}, &cfg);
    // Unlike an endpoint that cannot be reached, this fails the whole test and leaves no records,
    // even though the extra authority alone would have been enough.
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find("absent.pem"), std::string::npos) << r.error().message();
}
