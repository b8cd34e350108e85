// The updater client's extra certificate authority: trusted besides the bundle in force (the system's, or a
// named one), never in its place.
#include <sys/stat.h>

#include <cstdlib>
#include <stdexcept>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "launcher/updater/updater.hpp"
#include "tests/support/http_fixtures.hpp"
#include "tests/support/loopback_http.hpp"
#include "tests/support/updater_fixtures.hpp"

namespace vt = velmar::updater_testing;
using namespace velmar::updater;

namespace {

// Runs a loopback TLS server whose certificate comes from the test authority, which the system is
// not expected to know. A second authority, unrelated to the server, is written to the temporary
// folder. Tests then vary which of the two the client is given, and whether a request gets through
// tells what it trusted.
class UpdaterTrust : public ::testing::Test {
protected:
    void SetUp() override {
        // 204 is the endpoint's way of saying there is no update, so a check can succeed without
        // an update document.
        server.on("GET", "/latest.json", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
        server.on("GET", "/pkg", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("MZ package", "application/octet-stream");
        });
        stranger = velmar::testing::stranger_ca(dir.path());
    }

    vt::TempDir dir;
    velmar::testing::LoopbackHttp server{{.tls = velmar::testing::test_ca().server()}};
    std::filesystem::path stranger;
    velmar::testing::EngineRig rig;
};

}  // namespace

TEST_F(UpdaterTrust, ExtraAuthorityAddsToTheBundleInForce) {
    const std::string server_ca = vt::read_file(velmar::testing::test_ca().ca_cert);
    const std::string other_ca = vt::read_file(stranger);
    // ca_file is a path to the bundle used instead of the system's, with nullopt meaning the
    // system's own. extra is PEM text, not a path, and is added to whichever bundle is in force.
    struct Case {
        const char* name;
        std::optional<std::string> ca_file;
        std::optional<std::string> extra;
        bool reaches;
    };
    // The rows come in contrasts: the same bundle fails alone and succeeds once the server's
    // authority is added. An unrelated extra neither opens the connection by itself nor pushes out
    // a named bundle that already holds the right authority.
    const Case cases[] = {
        {"the system's authorities alone", std::nullopt, std::nullopt, false},
        {"the system's and the server's authority", std::nullopt, server_ca, true},
        {"the system's and an unrelated authority", std::nullopt, other_ca, false},
        {"a named bundle without the server's authority", stranger.string(), std::nullopt, false},
        {"that bundle and the server's authority", stranger.string(), server_ca, true},
        {"the server's authority named, an unrelated one extra", velmar::testing::test_ca().ca_cert.string(), other_ca, true},
    };
    for (const auto& c : cases) {
        FetchRequest req{server.url("/latest.json"), "application/json", kUserAgent, c.ca_file, c.extra, {}, {}};
        auto resp = rig.run(fetch(*rig.engine, req));
        if (c.reaches) {
            ASSERT_TRUE(resp.ok()) << c.name << ": " << resp.error().message();
            EXPECT_EQ(resp->status, 204) << c.name;
        } else {
            ASSERT_FALSE(resp.ok()) << c.name;
            // Any other failure, such as a refused connection, would also make the result not ok.
            // The message has to name the certificate for the row to prove anything about trust.
            EXPECT_NE(resp.error().message().find("certificate"), std::string::npos) << c.name << ": " << resp.error().message();
        }
    }
}

TEST_F(UpdaterTrust, BundleKeepsTheSystemsAuthorities) {
    const std::string pem = vt::read_file(velmar::testing::test_ca().ca_cert);
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    // Asks a fresh handle for libcurl's default bundle path. Some builds have none, for instance
    // when they use a platform's own store, and the test is then skipped because there is no file
    // to compare with.
    char* system_path = nullptr;
    curl_easy_getinfo(curl.get(), CURLINFO_CAINFO, &system_path);
    if (!system_path || !std::filesystem::exists(system_path)) GTEST_SKIP() << "libcurl names no CA bundle file here";
    const std::string system = vt::read_file(system_path);
    // With an empty file the prefix comparison below would hold for any result.
    ASSERT_FALSE(system.empty());

    auto with_system = ca_bundle_with(std::nullopt, pem);
    ASSERT_TRUE(with_system.ok()) << with_system.error().message();
    // The system's bundle must come first and unchanged, with the extra authority at the end.
    EXPECT_EQ(with_system->substr(0, system.size()), system);
    EXPECT_TRUE(with_system->ends_with(pem));

    // A named bundle stands in for the system's; the separator keeps the last certificate whole.
    vt::write_file(dir.path() / "no-newline.pem", vt::read_file(stranger).substr(0, vt::read_file(stranger).size() - 1));
    auto named = ca_bundle_with((dir.path() / "no-newline.pem").string(), pem);
    ASSERT_TRUE(named.ok()) << named.error().message();
    // The file was written without its last character, the final newline, and the result must
    // equal the complete text followed by the extra PEM. Without a separator, the END line of one
    // certificate and the BEGIN line of the next would run together.
    EXPECT_EQ(*named, vt::read_file(stranger) + pem);

    // Absent, or something other than a file (a pipe would hold the read until someone writes to it).
    ASSERT_EQ(::mkfifo((dir.path() / "pipe.pem").c_str(), 0600), 0);
    // Nobody ever writes to the pipe, so a plain open for reading would hang the test instead of
    // failing it. Both errors must name the file, so that a wrong setting can be found.
    for (const char* name : {"absent.pem", "pipe.pem"}) {
        auto failed = ca_bundle_with((dir.path() / name).string(), pem);
        ASSERT_FALSE(failed.ok()) << name;
        EXPECT_NE(failed.error().message().find(name), std::string::npos) << failed.error().message();
    }
}

TEST_F(UpdaterTrust, CheckAndDownloadTrustTheConfiguredAuthority) {
    UpdaterConfig cfg = default_updater_config("1.2.0");
    cfg.endpoints = {server.url("/latest.json")};
    cfg.extra_ca_pem = vt::read_file(velmar::testing::test_ca().ca_cert);
    Updater updater(cfg);
    auto checked = rig.run(updater.check(*rig.engine));
    ASSERT_TRUE(checked.ok()) << checked.error().message();
    // Success with an empty optional: the check reached the server and learned that there is no
    // offer.
    EXPECT_FALSE(checked->has_value());
    // Built by hand because the 204 above yields no offer. It sends download to the same server,
    // showing that the package request uses the configured authority as well as the check.
    Offer offer{"1.3.0", std::nullopt, server.url("/pkg"), ""};
    auto package = rig.run(updater.download(*rig.engine, offer, {}));
    ASSERT_TRUE(package.ok()) << package.error().message();
    EXPECT_EQ(std::string(package->begin(), package->end()), "MZ package");

    cfg.extra_ca_pem.reset();
    // Same endpoint without the extra authority: the refusal shows that the earlier success was
    // due to extra_ca_pem and not to the system's bundle. The temporary Updater lives until the
    // end of this full expression, so it outlasts the run of its check.
    auto refused = rig.run(Updater(cfg).check(*rig.engine));
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().message().find("certificate"), std::string::npos) << refused.error().message();
}
