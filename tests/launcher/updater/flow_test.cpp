// The check and the install end to end: a loopback HTTPS update endpoint with a test CA, packages
// signed by the minisign tool, and a recording desktop in place of the window and the restart.
#include <atomic>
#include <cstdlib>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "launcher/http/engine.hpp"
#include "launcher/updater/flow.hpp"
#include "launcher/updater/minisign.hpp"
#include "launcher/harness/recording_desktop.hpp"
#include "tests/support/loopback_http.hpp"
#include "tests/support/updater_fixtures.hpp"

using namespace velmar;
using namespace velmar::updater;
namespace vt = velmar::updater_testing;
using nlohmann::json;

namespace {

class UpdaterFlow : public ::testing::Test {
protected:
    void SetUp() override {
        ::unsetenv("VELMAR_UPDATER_URL");
        key = vt::make_minisign_key(dir.path(), "release");
        self = dir.path() / "velmar_launcher";
        vt::write_file(self, "old launcher");
        set_package(vt::fake_elf(300000, 'n'));
        server.on("GET", "/latest.json", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(m);
            if (doc_status != 200) {
                res.status = doc_status;
                return;
            }
            res.set_content(doc.dump(), "application/json");
        });
        server.on("GET", "/pkg", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(m);
            res.set_content(served, "application/octet-stream");
        });
        server.on("GET", "/pkg-chunked", [this](const httplib::Request&, httplib::Response& res) {
            std::string body;
            {
                std::lock_guard lock(m);
                body = served;
            }
            res.set_chunked_content_provider("application/octet-stream", [body](size_t off, httplib::DataSink& sink) {
                if (off >= body.size()) {
                    sink.done();
                    return true;
                }
                auto n = std::min<size_t>(16384, body.size() - off);
                return sink.write(body.data() + off, n);
            });
        });
        // Sends two bytes, then nothing until the test ends (or for 10 s).
        server.on("GET", "/stall", [this](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("application/octet-stream", [this](size_t off, httplib::DataSink& sink) {
                if (off == 0) return sink.write("MZ", 2);
                for (int i = 0; i < 200 && !ending; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
                sink.done();
                return true;
            });
        });
        server.on("GET", "/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
        server.on("GET", "/no-content", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
        server.on("GET", "/broken.json", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"version":"1.3.0","url":"x"})", "application/json");
        });
        offer("1.3.0", server.url("/pkg"));

        UpdaterConfig cfg = default_updater_config("1.2.0");
        cfg.endpoints = {server.url("/latest.json")};
        cfg.pubkey = key.pubkey_b64();
        cfg.ca_file = velmar::testing::test_ca().ca_cert.string();
        cfg.self_path = self;
        cfg.check_limits.connect_timeout = std::chrono::milliseconds(2000);
        cfg.check_limits.stall_timeout = std::chrono::seconds(1);
        cfg.download_limits.connect_timeout = std::chrono::milliseconds(2000);
        cfg.download_limits.stall_timeout = std::chrono::seconds(1);
        config = cfg;
        min_reply = json{{"minVersion", nullptr}};
    }
    void TearDown() override {
        ending = true;
        ::unsetenv("VELMAR_UPDATER_URL");
    }

    // Signs the package bytes with the given key (and form) and serves them.
    void set_package(const std::string& bytes, const vt::MinisignKey* signer = nullptr, bool legacy = false) {
        vt::write_file(dir.path() / "pkg", bytes);
        auto sig = vt::base64(vt::minisign_sign(signer ? *signer : key, dir.path() / "pkg", legacy));
        std::lock_guard lock(m);
        package = bytes;
        served = bytes;
        signature = sig;
    }
    void offer(const std::string& version, const std::string& url) {
        std::lock_guard lock(m);
        doc = json{{"version", version},
                   {"notes", "Notes of " + version},
                   {"pub_date", "2026-12-01T10:00:00Z"},
                   {"platforms", {{"linux-x86_64-bin", {{"url", url}, {"signature", signature}}}}}};
    }

    UpdaterContext context() {
        UpdaterContext ctx;
        ctx.status = status;
        ctx.desktop = desktop;
        ctx.config = std::make_shared<const UpdaterConfig>(config);
        ctx.fetch_min_version = [this] { return min_version(); };
        ctx.http = engine;
        ctx.blocking = blocking.get_executor();
        ctx.spawn = [this](asio::awaitable<void> task) { asio::co_spawn(io, std::move(task), asio::detached); };
        return ctx;
    }

    asio::awaitable<Result<json>> min_version() {
        if (min_queries++ == 0) first_query_at = std::chrono::steady_clock::now();
        std::lock_guard lock(m);
        if (min_error) co_return Result<json>(Error(*min_error));
        co_return Result<json>(min_reply);
    }

    // Runs the coroutine and every task it starts to completion.
    Status run(asio::awaitable<Status> task) {
        auto fut = asio::co_spawn(io, std::move(task), asio::use_future);
        io.run();
        io.restart();
        return fut.get();
    }
    Status check(bool is_boot) { return run(check_for_update(context(), is_boot)); }
    Status install() { return run(download_and_install_update(context())); }
    UpdateStatus record() { return update_status_snapshot(*status); }
    json last_status_event() {
        auto events = desktop->events();
        for (auto it = events.rbegin(); it != events.rend(); ++it)
            if (it->name == kStatusEvent) return it->payload;
        return nullptr;
    }

    vt::TempDir dir;
    vt::MinisignKey key;
    std::filesystem::path self;
    std::atomic<bool> ending{false};
    velmar::testing::LoopbackHttp server{{.tls = velmar::testing::test_ca().server()}};
    std::mutex m;
    json doc;
    int doc_status = 200;
    std::string package, served, signature;
    json min_reply;
    std::optional<std::string> min_error;
    std::atomic<int> min_queries{0};
    std::chrono::steady_clock::time_point first_query_at{};  // of the first min-version query
    UpdaterConfig config;
    StatusHandle status = make_status_handle("1.2.0");
    std::shared_ptr<harness::RecordingDesktop> desktop = std::make_shared<harness::RecordingDesktop>();
    asio::io_context io;
    asio::thread_pool blocking{2};
    std::shared_ptr<http::Engine> engine = std::make_shared<http::Engine>(io.get_executor());

public:
    ~UpdaterFlow() override {
        // The engine's loop objects go while the loop still runs.
        engine->shutdown();
        io.restart();
        io.poll();
    }
};

}  // namespace

TEST_F(UpdaterFlow, BootCheckOffersThenInstallsAndRestarts) {
    ASSERT_TRUE(check(true).ok());
    auto names = desktop->event_names();
    ASSERT_GE(names.size(), 5u);
    EXPECT_EQ(names[0], kAvailableEvent);
    EXPECT_EQ(names[1], kStatusEvent);
    auto events = desktop->events();
    EXPECT_EQ(events[0].payload, events[1].payload);
    EXPECT_EQ(events[1].payload["available_version"], "1.3.0");
    EXPECT_EQ(events[1].payload["notes"], "Notes of 1.3.0");
    EXPECT_EQ(events[1].payload["auto_installing"], true);
    EXPECT_EQ(events[2].payload["installing"], true);
    EXPECT_EQ(events[2].payload["bytes_done"], 0);
    // Progress events grow to the announced size.
    EXPECT_EQ(events[events.size() - 2].payload["bytes_done"], package.size());
    EXPECT_EQ(events[events.size() - 2].payload["bytes_total"], package.size());
    auto last = last_status_event();
    EXPECT_EQ(last["finished"], true);
    EXPECT_EQ(last["installing"], false);
    EXPECT_EQ(desktop->args_of("restart").size(), 1u);
    EXPECT_EQ(vt::read_file(self), package);
}

TEST_F(UpdaterFlow, LaterCheckOnlyOffers) {
    ASSERT_TRUE(check(false).ok());
    EXPECT_EQ(desktop->event_names(), (std::vector<std::string>{kAvailableEvent, kStatusEvent}));
    EXPECT_FALSE(record().auto_installing);
    EXPECT_EQ(record().available_version, "1.3.0");
    EXPECT_EQ(desktop->args_of("restart").size(), 0u);
    EXPECT_EQ(vt::read_file(self), "old launcher");
}

TEST_F(UpdaterFlow, MinimumVersionOutcomes) {
    struct Case {
        const char* name;
        std::optional<json> reply;  // none: the query fails
        bool endpoint_204;
        bool violation;
    } cases[] = {
        {"newer minimum", json{{"minVersion", "1.10.0"}}, false, true},
        {"same numbers with suffix", json{{"minVersion", "1.2.0-rc1"}}, false, false},
        {"no minimum", json::object(), false, false},
        {"website unreachable", std::nullopt, false, false},
        {"204 from website", json(nullptr), false, false},
        {"minimum and 204 from endpoint", json{{"minVersion", "1.10.0"}}, true, true},
    };
    for (const auto& c : cases) {
        {
            std::lock_guard lock(m);
            min_error.reset();
            if (c.reply) min_reply = *c.reply;
            else min_error = "network error: error sending request";
        }
        config.endpoints = {server.url(c.endpoint_204 ? "/no-content" : "/latest.json")};
        offer("1.2.0", server.url("/pkg"));
        ASSERT_TRUE(check(false).ok()) << c.name;
        auto r = record();
        EXPECT_EQ(r.min_version_violation, c.violation) << c.name;
        EXPECT_FALSE(r.available_version.has_value()) << c.name;
        if (c.violation) EXPECT_EQ(r.error, kObsoleteNotice) << c.name;
        else EXPECT_FALSE(r.error.has_value()) << c.name;
        EXPECT_EQ(desktop->event_names().back(), kStatusEvent) << c.name;
    }
}

TEST_F(UpdaterFlow, EndpointFallThroughAnd204) {
    struct Case {
        const char* name;
        std::vector<std::string> paths;
        std::optional<std::string> error;  // none: success
        bool offered;
    } cases[] = {
        {"204 stops the search", {"/no-content", "/latest.json"}, std::nullopt, false},
        {"error status then document", {"/missing", "/latest.json"}, std::nullopt, true},
        {"bad document then document", {"/broken.json", "/latest.json"}, std::nullopt, true},
        {"only error statuses", {"/missing", "/missing"}, "Could not fetch a valid release JSON from the remote", false},
        {"last document error wins", {"/broken.json", "/missing"}, "the `signature` field was not set on the updater response", false},
    };
    for (const auto& c : cases) {
        config.endpoints.clear();
        for (const auto& p : c.paths) config.endpoints.push_back(server.url(p));
        status->value = UpdateStatus{};
        auto r = check(false);
        if (c.error) {
            ASSERT_FALSE(r.ok()) << c.name;
            EXPECT_EQ(r.error().message(), "update check: " + *c.error) << c.name;
            EXPECT_EQ(record().error, "update check failed: " + *c.error) << c.name;
        } else {
            ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
            EXPECT_EQ(record().available_version.has_value(), c.offered) << c.name;
        }
    }
    // An unreachable endpoint is skipped too, and its transport error is the one kept.
    config.endpoints = {"https://127.0.0.1:1/latest.json", server.url("/latest.json")};
    EXPECT_TRUE(check(false).ok());
    config.endpoints = {"https://127.0.0.1:1/latest.json", server.url("/missing")};
    auto r = check(false);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().message().starts_with("update check: error sending request for url (https://127.0.0.1:1/latest.json)"))
        << r.error().message();
}

TEST_F(UpdaterFlow, CheckFailureKeepsEarlierOffer) {
    ASSERT_TRUE(check(false).ok());
    config.endpoints = {server.url("/missing")};
    auto before = record();
    ASSERT_FALSE(check(false).ok());
    auto after = record();
    EXPECT_EQ(after.available_version, before.available_version);
    EXPECT_EQ(after.notes, before.notes);
    EXPECT_EQ(after.error, "update check failed: Could not fetch a valid release JSON from the remote");
}

TEST_F(UpdaterFlow, CheckDuringInstallDoesNothing) {
    status->value.installing = true;
    auto before = record();
    EXPECT_TRUE(check(false).ok());
    EXPECT_EQ(record(), before);
    EXPECT_TRUE(desktop->events().empty());
    EXPECT_EQ(min_queries.load(), 0);
}

TEST_F(UpdaterFlow, EndpointOverride) {
    struct Case {
        const char* value;
        std::optional<std::string> error_prefix;
    } cases[] = {
        {"   ", std::nullopt},
        {"\xff\xfe", std::nullopt},  // not valid text: as if unset
        {"http://127.0.0.1:1/latest.json",
         "VELMAR_UPDATER_URL rejected: The configured updater endpoint must use a secure protocol like `https`."},
        {"not a url", "VELMAR_UPDATER_URL invalid: "},
    };
    config.endpoints = {server.url("/missing")};
    ::setenv("VELMAR_UPDATER_URL", ("  " + server.url("/latest.json") + "\n").c_str(), 1);
    ASSERT_TRUE(check(false).ok());
    EXPECT_EQ(record().available_version, "1.3.0");

    config.endpoints = {server.url("/latest.json")};
    for (const auto& c : cases) {
        ::setenv("VELMAR_UPDATER_URL", c.value, 1);
        auto before_events = desktop->events().size();
        auto before = record();
        auto r = check(false);
        if (!c.error_prefix) {
            EXPECT_TRUE(r.ok()) << c.value;
            continue;
        }
        ASSERT_FALSE(r.ok()) << c.value;
        EXPECT_TRUE(r.error().message().starts_with(*c.error_prefix)) << r.error().message();
        EXPECT_EQ(record(), before);
        EXPECT_EQ(desktop->events().size(), before_events);
        // The install refuses the same way, leaving the failure in the record.
        auto i = install();
        ASSERT_FALSE(i.ok());
        EXPECT_EQ(i.error().message(), r.error().message());
        EXPECT_EQ(record().error, "install failed: " + r.error().message());
    }
}

TEST_F(UpdaterFlow, InstallFailures) {
    auto other = vt::make_minisign_key(dir.path(), "other");
    const auto good = vt::fake_elf(300000, 'n');
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string returned;
        bool downloaded;  // the counters show the whole package
    } cases[] = {
        {"wrong key", [&] { set_package(good, &other); offer("1.3.0", server.url("/pkg")); },
         "install: The signature was created with a different key than the one provided", true},
        {"tampered package", [&] { set_package(good); { std::lock_guard l(m); served[1000] ^= 1; } offer("1.3.0", server.url("/pkg")); },
         "install: The signature verification failed", true},
        {"tampered trusted comment", [&] {
             set_package(good, nullptr, true);
             auto text = *decode_base64(signature);
             text.replace(text.find("timestamp:1"), 11, "timestamp:9");
             signature = vt::base64(text);
             offer("1.3.0", server.url("/pkg"));
         }, "install: The signature verification failed", true},
        {"download 404", [&] { set_package(good); offer("1.3.0", server.url("/missing")); },
         "install: Download request failed with status: 404 Not Found", false},
        {"windows installer on linux", [&] { set_package("MZ" + std::string(5000, 'w')); offer("1.3.0", server.url("/pkg")); },
         "install: invalid updater binary format", true},
        {"not a package", [&] { set_package(std::string(5000, 'q')); offer("1.3.0", server.url("/pkg")); },
         "install: invalid updater binary format", true},
        {"unreadable zip", [&] { set_package(vt::unreadable_zip()); offer("1.3.0", server.url("/pkg")); },
         "install: invalid updater binary format: unreadable update package", true},
        {"executable cannot be replaced", [&] { set_package(good); offer("1.3.0", server.url("/pkg")); config.self_path = dir.path() / "gone" / "velmar_launcher"; },
         "install: create temporary file in " + (dir.path() / "gone").string() + ": No such file or directory", true},
        {"same version", [&] { set_package(good); offer("1.2.0", server.url("/pkg")); }, "no update available", false},
        {"endpoint fails", [&] { set_package(good); offer("1.3.0", server.url("/pkg")); doc_status = 500; },
         "update check: Could not fetch a valid release JSON from the remote", false},
    };
    for (const auto& c : cases) {
        doc_status = 200;
        config.self_path = self;
        set_status_update_available(*status, "1.3.0", std::nullopt, false, true);
        c.arrange();
        auto r = install();
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().message(), c.returned) << c.name;
        auto rec = record();
        auto recorded = c.returned.starts_with("install: ") ? c.returned.substr(9) : c.returned;
        EXPECT_EQ(rec.error, "install failed: " + recorded) << c.name;
        EXPECT_FALSE(rec.installing || rec.auto_installing || rec.finished) << c.name;
        EXPECT_EQ(rec.available_version, "1.3.0") << c.name;
        if (c.downloaded) {
            EXPECT_EQ(rec.bytes_done, served.size()) << c.name;
            EXPECT_EQ(rec.bytes_total, served.size()) << c.name;
        }
        EXPECT_EQ(last_status_event(), json(serialize_update_status(rec))) << c.name;
        EXPECT_EQ(vt::read_file(self), "old launcher") << c.name;
        EXPECT_EQ(desktop->args_of("restart").size(), 0u) << c.name;
    }
    // Nothing but the fixtures next to the executable: no temporary file was left behind.
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        EXPECT_FALSE(e.path().filename().string().starts_with(".velmar_launcher")) << e.path();
}

// A signed package that fails to unpack leaves the record in the failed state, not installing, so
// the next offer installs.
TEST_F(UpdaterFlow, AFailedInstallAllowsTheNextOne) {
    set_package(vt::unreadable_zip());
    offer("1.3.0", server.url("/pkg"));
    auto r = install();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "install: invalid updater binary format: unreadable update package");
    EXPECT_FALSE(record().installing);
    EXPECT_EQ(record().error, "install failed: invalid updater binary format: unreadable update package");

    set_package(vt::fake_elf(4000, 'g'));
    offer("1.3.1", server.url("/pkg"));
    ASSERT_TRUE(install().ok());
    EXPECT_EQ(vt::read_file(self), package);
    EXPECT_TRUE(record().finished);
    EXPECT_EQ(desktop->args_of("restart").size(), 1u);
}

TEST_F(UpdaterFlow, AnUpdateDocumentOverItsCapIsNamedAsSuch) {
    config.check_limits.max_body = 64;
    const std::size_t size = doc.dump().size();
    ASSERT_GT(size, 64u);
    const std::string text = "update check: update document too large: " + std::to_string(size) + " bytes (limit 64 bytes)";
    auto c = check(false);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().message(), text);
    EXPECT_EQ(record().error, "update check failed: update document too large: " + std::to_string(size) +
                                  " bytes (limit 64 bytes)");
    auto r = install();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), text);
}

// An error status keeps its meaning whatever the size of its body, announced or not: the bound cuts
// the body, so an endpoint's 404 is skipped as any 404 is and a download's 500 is said as such.
TEST_F(UpdaterFlow, AnErrorStatusWithABodyOverTheBoundKeepsItsStatus) {
    const std::string big(64 * 1024, 'e');
    server.on("GET", R"(/huge/(\d+)/(announced|streamed))", [&big](const httplib::Request& req, httplib::Response& res) {
        res.status = std::stoi(req.matches[1].str());
        if (req.matches[2] == "announced") {
            res.set_content(big, "text/html");
            return;
        }
        res.set_chunked_content_provider("text/html", [&big](size_t off, httplib::DataSink& sink) {
            if (off >= big.size()) {
                sink.done();
                return true;
            }
            return sink.write(big.data() + off, std::min<size_t>(4096, big.size() - off));
        });
    });
    config.check_limits.max_body = 2048;
    config.download_limits.max_body = 2048;
    ASSERT_LT(doc.dump().size(), 2048u);
    for (const std::string how : {"announced", "streamed"}) {
        SCOPED_TRACE(how);
        config.endpoints = {server.url("/huge/404/" + how), server.url("/latest.json")};
        status->value = UpdateStatus{};
        auto skipped = check(false);
        ASSERT_TRUE(skipped.ok()) << skipped.error().message();
        EXPECT_EQ(record().available_version, "1.3.0");

        config.endpoints = {server.url("/huge/404/" + how)};
        auto alone = check(false);
        ASSERT_FALSE(alone.ok());
        EXPECT_EQ(alone.error().message(), "update check: Could not fetch a valid release JSON from the remote");

        config.endpoints = {server.url("/latest.json")};
        offer("1.3.0", server.url("/huge/500/" + how));
        auto r = install();
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), "install: Download request failed with status: 500 Internal Server Error");
        EXPECT_EQ(record().error, "install failed: Download request failed with status: 500 Internal Server Error");
        EXPECT_EQ(record().bytes_done, 0u);
        EXPECT_EQ(vt::read_file(self), "old launcher");
    }
}

// What the update document and the package's server choose (a date, a package URL, a reason phrase)
// is quoted short in a failure's text, which goes whole into the record, the page's event, the caller's
// reply and the WARN line.
TEST_F(UpdaterFlow, AFailureQuotesOutsideTextShort) {
    const std::string long_reason(90'000, 'R');
    velmar::testing::RawHttp package_site([&](const velmar::testing::RawRequest&) {
        return "HTTP/1.1 599 " + long_reason + "\r\nContent-Length: 0\r\n\r\n";
    });
    const std::string long_path(100'000, 'p');
    const std::string ftp_url = "ftp://127.0.0.1/" + long_path;
    const std::string refused_url = "https://127.0.0.1:1/" + long_path;
    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool install;         // else the check
        std::string returned;  // the whole text, or with "*" its start
    } cases[] = {
        {"a long pub_date", [&] { std::lock_guard l(m); doc["pub_date"] = std::string(3 << 20, 'z'); }, false,
         "update check: invalid value for `pub_date`: `" + std::string(256, 'z') + "… [cut: 3145728 bytes in all]` is not an "
         "RFC 3339 date-time"},
        {"a long reason phrase", [&] { offer("1.3.0", package_site.url("/pkg")); }, true,
         "install: Download request failed with status: 599 " + std::string(256, 'R') + "… [cut: 90000 bytes in all]"},
        {"a long URL the engine refuses", [&] { offer("1.3.0", ftp_url); }, true,
         "install: error sending request for url (" + ftp_url.substr(0, 2048) + "…): URL rejected"},
        {"a long URL nothing answers", [&] { offer("1.3.0", refused_url); }, true,
         "*install: error sending request for url (" + refused_url.substr(0, 2048) + "…): "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        status->value = UpdateStatus{};
        offer("1.3.0", server.url("/pkg"));
        c.arrange();
        auto r = c.install ? install() : check(false);
        ASSERT_FALSE(r.ok());
        const std::string text = r.error().message();
        if (c.returned.starts_with("*")) {
            EXPECT_TRUE(text.starts_with(c.returned.substr(1))) << text.substr(0, 3000);
            EXPECT_LT(text.size(), 2048u + 400u);
        } else {
            EXPECT_EQ(text, c.returned);
        }
        const std::string recorded =
            c.install ? "install failed: " + text.substr(std::string("install: ").size())
                      : "update check failed: " + text.substr(std::string("update check: ").size());
        EXPECT_EQ(record().error, recorded);
        EXPECT_EQ(last_status_event()["error"], recorded);
    }
}

TEST_F(UpdaterFlow, ChunkedDownloadWithoutLengthAndLegacySignature) {
    set_package(vt::fake_elf(200000, 'c'), nullptr, true);
    offer("1.3.0", server.url("/pkg-chunked"));
    ASSERT_TRUE(install().ok());
    std::uint64_t previous = 0;
    int progress = 0;
    for (const auto& e : desktop->events()) {
        EXPECT_TRUE(e.payload["bytes_total"].is_null());
        std::uint64_t done = e.payload["bytes_done"];
        EXPECT_GE(done, previous);
        if (done > previous) ++progress;
        previous = done;
    }
    EXPECT_GT(progress, 1);
    EXPECT_EQ(previous, package.size());
    EXPECT_EQ(vt::read_file(self), package);
    EXPECT_EQ(desktop->args_of("restart").size(), 1u);
}

TEST_F(UpdaterFlow, ZippedExecutableInstalls) {
    auto exe = vt::fake_elf(50000, 'z');
    set_package(vt::zip_of({{"README", "read me"}, {"velmar_launcher", exe}}));
    offer("1.3.0", server.url("/pkg"));
    ASSERT_TRUE(install().ok());
    EXPECT_EQ(vt::read_file(self), exe);
}

TEST_F(UpdaterFlow, SecondInstallIsRefusedAndRecordLeftAlone) {
    set_status_update_available(*status, "1.3.0", std::nullopt, false, false);
    ASSERT_TRUE(try_begin_install(*status).has_value());
    apply_progress(*status, 123, 456);
    auto before = record();
    auto r = install();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "an update install is already running");
    EXPECT_EQ(record(), before);
    EXPECT_TRUE(desktop->events().empty());
}

TEST_F(UpdaterFlow, StalledTransfersEndWithAFailure) {
    offer("1.3.0", server.url("/stall"));
    auto r = install();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().message().starts_with("install: error sending request for url")) << r.error().message();
    EXPECT_FALSE(record().installing);

    config.endpoints = {server.url("/stall")};
    auto c = check(false);
    ASSERT_FALSE(c.ok());
    EXPECT_TRUE(c.error().message().starts_with("update check: error sending request for url")) << c.error().message();
}

TEST_F(UpdaterFlow, OversizedPackageIsRefused) {
    set_package(vt::fake_elf(300000, 'b'));
    config.download_limits.max_body = 100000;
    offer("1.3.0", server.url("/pkg"));
    auto r = install();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "install: update package too large: 300064 bytes (limit 100000 bytes)");
    EXPECT_EQ(record().bytes_done, 0u);

    offer("1.3.0", server.url("/pkg-chunked"));
    r = install();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "install: update package too large: more than 100000 bytes");
    EXPECT_LE(record().bytes_done, 100000u);
    EXPECT_EQ(vt::read_file(self), "old launcher");
}

TEST_F(UpdaterFlow, TheCheckerFirstRemovesWhatAKilledInstallLeft) {
    const auto leftover = dir.path() / ".velmar_launcher.update-K1lled";
    vt::write_file(leftover, "half a launcher");
    auto ctx = context();
    ctx.first_check_delay = std::chrono::milliseconds(0);
    start_update_check_loop(ctx);
    ASSERT_TRUE(velmar::testing::eventually([&] { return min_queries.load() >= 1; }, std::chrono::seconds(60),
                                            [&] { io.run_for(std::chrono::milliseconds(50)); }));
    EXPECT_FALSE(std::filesystem::exists(leftover));
    io.stop();
}

TEST_F(UpdaterFlow, CheckerRunsBootCheckThenPeriodicChecks) {
    auto ctx = context();
    ctx.first_check_delay = std::chrono::milliseconds(50);
    ctx.check_period = std::chrono::milliseconds(200);
    const auto started = std::chrono::steady_clock::now();
    start_update_check_loop(ctx);
    ASSERT_TRUE(velmar::testing::eventually([&] { return min_queries.load() >= 3; }, std::chrono::seconds(60),
                                            [&] { io.run_for(std::chrono::milliseconds(50)); }));
    // The boot check waited for its delay.
    EXPECT_GE(first_query_at - started, std::chrono::milliseconds(50));
    // Only the boot check installed; the later ones only offered again.
    EXPECT_EQ(desktop->args_of("restart").size(), 1u);
    EXPECT_FALSE(record().auto_installing);
    io.stop();
}
