#include <gtest/gtest.h>

#include "launcher/http/client.hpp"
#include "launcher/http/engine.hpp"
#include "tests/support/foundation_fixtures.hpp"
#include "tests/support/http_fixtures.hpp"
#include "tests/support/loopback_http.hpp"

namespace {

using velmar::testing::LoopbackHttp;
using velmar::testing::test_ca;

// The CA given to the launcher's engine (the harness's --ca-file) is trusted by the website client too;
// an engine without one trusts only the system's.
TEST(TlsTrust, WebsiteClientTrustsTheConfiguredCa) {
    LoopbackHttp server({.tls = test_ca().server()});
    server.on("GET", "/api/ping", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"pong":true})", "application/json");
    });
    velmar::testing::ScopedEnv base("VELMAR_WEBSITE_BASE", server.base());
    velmar::testing::EngineRig rig;

    auto untrusted = rig.run(velmar::http::get_json(*rig.engine, "/api/ping"));
    ASSERT_FALSE(untrusted.ok());
    EXPECT_NE(untrusted.error().display().find("network error"), std::string::npos) << untrusted.error().display();

    auto trusting = velmar::http::make_engine(rig.runtime, {test_ca().ca_cert.string()});
    EXPECT_EQ(trusting->trusted_ca_file(), test_ca().ca_cert.string());
    auto trusted = rig.run(velmar::http::get_json(*trusting, "/api/ping"));
    ASSERT_TRUE(trusted.ok()) << trusted.error().display();
    EXPECT_EQ(trusted.value(), nlohmann::json({{"pong", true}}));
}

}  // namespace
