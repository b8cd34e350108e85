#include <gtest/gtest.h>

#include "launcher/http/client.hpp"
#include "launcher/http/tls_trust.hpp"
#include "tests/support/foundation_fixtures.hpp"
#include "tests/support/updater_fixtures.hpp"

namespace {

using velmar::updater_testing::LoopbackServer;

// The CA given to the launcher (the harness's --ca-file) is trusted by the website client too.
TEST(TlsTrust, WebsiteClientTrustsTheConfiguredCa) {
    LoopbackServer server(/*tls=*/true);
    server.server().Get("/api/ping", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"pong":true})", "application/json");
    });
    server.start();
    velmar::testing::ScopedEnv base("VELMAR_WEBSITE_BASE", "https://127.0.0.1:" + std::to_string(server.port()));

    velmar::http::set_trusted_ca_file(std::nullopt);
    auto untrusted = velmar::http::get_json("/api/ping");
    ASSERT_FALSE(untrusted.ok());
    EXPECT_NE(untrusted.error().display().find("network error"), std::string::npos) << untrusted.error().display();

    velmar::http::set_trusted_ca_file(velmar::updater_testing::test_ca().ca_cert.string());
    auto trusted = velmar::http::get_json("/api/ping");
    velmar::http::set_trusted_ca_file(std::nullopt);
    ASSERT_TRUE(trusted.ok()) << trusted.error().display();
    EXPECT_EQ(trusted.value(), nlohmann::json({{"pong", true}}));
}

}  // namespace
