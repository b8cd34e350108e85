// The replies of the sign-in, refresh and token endpoints carry tokens in forms no key redaction can
// find (the beta token also comes as a bare array): with DEBUG logging on, none of their bodies reaches
// the log in any shape, whether the call succeeds or the website answers an error.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

#include "launcher/auth/cdn_token_cache.hpp"
#include "launcher/auth/refresh.hpp"
#include "launcher/auth/website.hpp"
#include "launcher/dovi/handler.hpp"
#include "launcher/game/cdn_token.hpp"
#include "tests/support/auth_fixtures.hpp"
#include "tests/support/http_fixtures.hpp"

namespace velmar::auth {
namespace {

using testing::AuthApp;
using testing::LogCapture;

std::int64_t in_an_hour() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() + 3600;
}

struct Endpoint {
    const char* name;
    const char* method;
    const char* path;
    std::string reply;  // a success body holding the secret
    // Runs the call; true when it read the secret out of the reply.
    std::function<bool(AuthApp&)> call;
};

std::vector<Endpoint> endpoints() {
    const std::string bundle = testing::bundle_json("A-SECRET-1", "R-SECRET-1", testing::rfc3339_in(3600));
    return {
        {"exchange", "POST", "/api/launcher/exchange", bundle,
         [](AuthApp& t) {
             auto r = testing::run_on(t.runtime.executor(),
                                      post_for_token_bundle(*t.app.http, "/api/launcher/exchange", {{"code", "c"}, {"state", "s"}}));
             return r.ok() && r->access_token == "A-SECRET-1";
         }},
        {"refresh", "POST", "/api/launcher/refresh", bundle,
         [](AuthApp& t) {
             EXPECT_TRUE(t.store->write("R0").ok());
             auto r = t.run(silent_refresh(t.app));
             return r.kind == SilentRefreshOutcome::Kind::SignedIn && t.stored_token() == "R-SECRET-1";
         }},
        {"game token", "POST", "/api/launcher/game-token", R"({"token":"G-SECRET-1","expiresInSeconds":600})",
         [](AuthApp& t) {
             t.set_session("access-1", in_an_hour(), WebUser{7, "nia", "Nia", 0, true});
             auto reg = t.app.state->game_sessions->register_session(7, "nia", "Nia", "fr", "live");
             auto r = t.run(dovi::dovi_get_game_token(dovi::build_dovi_handler(t.app), reg.key));
             return std::holds_alternative<std::string>(r) && std::get<std::string>(r) == "G-SECRET-1";
         }},
        {"beta token in its array form", "GET", "/api/launcher/beta-token",
         std::string(R"(["B-SECRET-1","/B-SECRET-PATH/",)") + std::to_string(in_an_hour()) + "]",
         [](AuthApp& t) {
             clear_cdn_token_cache();
             t.set_session("access-1", in_an_hour(), WebUser{7, "nia", "Nia", 0, true});
             auto r = t.run(game::fetch_cdn_token(t.app, game::Channel::Beta));
             clear_cdn_token_cache();
             return r.ok() && *r && (*r)->token == "B-SECRET-1";
         }},
    };
}

void expect_no_secret(const LogCapture& logs) {
    for (const auto& line : logs.lines()) EXPECT_EQ(line.dump().find("SECRET"), std::string::npos) << line.dump();
}

TEST(SecretBodies, NoReplyOfATokenEndpointIsLoggedEvenAtDebug) {
    for (const auto& e : endpoints()) {
        SCOPED_TRACE(e.name);
        AuthApp t;
        t.site.reply_json(e.method, e.path, 200, e.reply);
        LogCapture logs;
        EXPECT_TRUE(e.call(t));
        // The reply line is still written, with the marker in place of the body.
        auto replies = logs.with_message("api response");
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0]["fields"]["body"], "***redacted***");
        EXPECT_EQ(replies[0]["fields"]["status"], 200);
        expect_no_secret(logs);
    }
}

TEST(SecretBodies, NoErrorBodyOfATokenEndpointIsLoggedEither) {
    for (const auto& e : endpoints()) {
        for (const char* body : {R"({"echo":"X-SECRET-9"})", R"(["X-SECRET-9"])", "X-SECRET-9 in plain text"}) {
            SCOPED_TRACE(std::string(e.name) + " answering " + body);
            AuthApp t;
            t.site.reply_json(e.method, e.path, 500, body);
            LogCapture logs;
            EXPECT_FALSE(e.call(t));
            expect_no_secret(logs);
        }
    }
}

}  // namespace
}  // namespace velmar::auth
