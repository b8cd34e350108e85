// The sign-in exchange, refresh, revoke, game-token, beta-token and shop checkout requests carry a
// refresh token in their body or the access token as their bearer: a redirect to another origin is
// refused as a network error before anything reaches that origin (whatever the status), while a
// redirect within the website is followed with the body and the bearer. And a refused refresh is a refusal whatever the size of its
// body.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "launcher/auth/cdn_token_cache.hpp"
#include "launcher/auth/refresh.hpp"
#include "launcher/auth/website.hpp"
#include "launcher/dovi/handler.hpp"
#include "launcher/game/cdn_token.hpp"
#include "launcher/http/client.hpp"
#include "tests/support/auth_fixtures.hpp"
#include "tests/support/http_fixtures.hpp"

namespace velmar::auth {
namespace {

using testing::AuthApp;
using testing::LogCapture;
using testing::LoopbackHttp;

std::int64_t in_an_hour() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() + 3600;
}

// How a call ended: whether it took the reply's token, else its error text.
struct Outcome {
    bool took = false;
    std::string error;
};

struct Endpoint {
    const char* name;
    const char* method;
    const char* path;
    std::string reply;  // a success body
    std::function<Outcome(AuthApp&)> call;
};

void sign_in(AuthApp& t) { t.set_session("ACCESS-1", in_an_hour(), WebUser{7, "nia", "Nia", 0, true}); }

std::vector<Endpoint> endpoints() {
    const std::string bundle = testing::bundle_json("A-NEW", "R-NEW", testing::rfc3339_in(3600));
    return {
        {"exchange", "POST", "/api/launcher/exchange", bundle,
         [](AuthApp& t) {
             auto r = testing::run_on(t.runtime.executor(),
                                      post_for_token_bundle(*t.app.http, "/api/launcher/exchange", {{"code", "c"}, {"state", "s"}}));
             if (!r.ok()) return Outcome{false, r.error().display()};
             return Outcome{r->access_token == "A-NEW", {}};
         }},
        {"refresh", "POST", "/api/launcher/refresh", bundle,
         [](AuthApp& t) {
             EXPECT_TRUE(t.store->write("R-OLD").ok());
             auto r = t.run(silent_refresh(t.app));
             if (r.kind != SilentRefreshOutcome::Kind::SignedIn) {
                 EXPECT_EQ(t.stored_token(), "R-OLD");  // nothing of another host's is stored
                 return Outcome{false, r.message};
             }
             return Outcome{t.stored_token() == "R-NEW", {}};
         }},
        {"revoke", "POST", "/api/launcher/revoke", "{}",
         [](AuthApp& t) {
             auto r = t.run(post_revoke(t.app, "R-OLD"));
             if (!r.ok()) return Outcome{false, r.error().display()};
             return Outcome{true, {}};
         }},
        {"game token", "POST", "/api/launcher/game-token", R"({"token":"G-NEW","expiresInSeconds":600})",
         [](AuthApp& t) {
             sign_in(t);
             auto reg = t.app.state->game_sessions->register_session(7, "nia", "Nia", "fr", "live");
             auto r = t.run(dovi::dovi_get_game_token(dovi::build_dovi_handler(t.app), reg.key));
             if (auto* e = std::get_if<dovi::DoviError>(&r)) return Outcome{false, e->message};
             return Outcome{std::get<std::string>(r) == "G-NEW", {}};
         }},
        {"beta token", "GET", "/api/launcher/beta-token",
         R"({"token":"B-NEW","tokenPath":"/beta/","expires":)" + std::to_string(in_an_hour()) + "}",
         [](AuthApp& t) {
             clear_cdn_token_cache();
             sign_in(t);
             auto r = t.run(game::fetch_cdn_token(t.app, game::Channel::Beta));
             clear_cdn_token_cache();
             if (!r.ok()) return Outcome{false, r.error().message()};
             return Outcome{*r && (*r)->token == "B-NEW", {}};
         }},
        {"shop checkout", "POST", "/api/launcher/shop/checkout", R"({"checkoutUrl":"https://shop.example/c/1"})",
         [](AuthApp& t) {
             sign_in(t);
             const auto handler = dovi::build_dovi_handler(t.app);
             LogCapture logs;
             t.run(dovi::shop_checkout_task("gems", "7", handler.session_provider, handler.url_opener, handler.http));
             if (auto failed = logs.with_message("shop checkout failed"); !failed.empty())
                 return Outcome{false, failed[0]["fields"]["error"].get<std::string>()};
             const auto opened = t.desktop->args_of("open_url");
             return Outcome{opened.size() == 1 && opened[0][0] == "https://shop.example/c/1", {}};
         }},
    };
}

TEST(TokenEndpoints, ARedirectToAnotherOriginIsRefusedBeforeItIsFollowed) {
    for (const auto& e : endpoints()) {
        for (int status : {301, 302, 303, 307, 308}) {
            SCOPED_TRACE(std::string(e.name) + " answering " + std::to_string(status));
            LoopbackHttp other;
            other.reply_json(e.method, e.path, 200, e.reply);
            other.reply_json("GET", e.path, 200, e.reply);  // where a 301, 302 or 303 would lead
            AuthApp t;
            const std::string target = other.url(e.path);
            t.site.on(e.method, e.path, [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(target, status); });
            const Outcome out = e.call(t);
            EXPECT_FALSE(out.took);
            EXPECT_NE(out.error.find("network error: error following redirect for url (" + target + ")"), std::string::npos)
                << out.error;
            EXPECT_TRUE(other.requests().empty());
            EXPECT_EQ(t.site.requests_to(e.path).size(), 1u);
        }
    }
}

TEST(TokenEndpoints, ARedirectWithinTheWebsiteKeepsTheBodyAndTheBearer) {
    for (const auto& e : endpoints()) {
        for (int status : {307, 308}) {
            SCOPED_TRACE(std::string(e.name) + " answering " + std::to_string(status));
            AuthApp t;
            const std::string moved = std::string("/moved") + e.path;
            t.site.on(e.method, e.path, [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(moved, status); });
            t.site.reply_json(e.method, moved, 200, e.reply);
            const Outcome out = e.call(t);
            EXPECT_TRUE(out.took) << out.error;
            const auto first = t.site.requests_to(e.path), second = t.site.requests_to(moved);
            ASSERT_EQ(first.size(), 1u);
            ASSERT_EQ(second.size(), 1u);
            EXPECT_EQ(second[0].method, e.method);
            EXPECT_EQ(second[0].body, first[0].body);
            EXPECT_EQ(second[0].header("Authorization"), first[0].header("Authorization"));
        }
    }
}

// A 401 or 400 to the refresh is the website refusing the stored token, however large its body: the
// token goes and the user signs in again, rather than the website being taken for down.
TEST(TokenEndpoints, ARefusedRefreshWithAHugeBodyStillSignsOut) {
    const std::string huge(static_cast<std::size_t>(http::kMaxWebsiteReplyBytes) + (4u << 20), 'x');
    for (int status : {400, 401}) {
        SCOPED_TRACE(status);
        AuthApp t;
        t.site.on("POST", "/api/launcher/refresh", [&](const httplib::Request&, httplib::Response& res) {
            res.status = status;
            res.set_content(huge, "text/plain");
        });
        ASSERT_TRUE(t.store->write("R-DEAD").ok());
        auto r = t.run(silent_refresh(t.app));
        EXPECT_EQ(r.kind, SilentRefreshOutcome::Kind::NeedsLogin) << r.message.substr(0, 200);
        EXPECT_EQ(t.stored_token(), std::nullopt);
    }
}

}  // namespace
}  // namespace velmar::auth
