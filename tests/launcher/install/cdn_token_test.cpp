// The beta delivery token: reply forms, the query it adds, the process-wide cache and the website's answers.
#include <gtest/gtest.h>

#include <chrono>

#include "launcher/auth/cdn_token_cache.hpp"
#include "launcher/game/cdn_token.hpp"
#include "tests/support/auth_fixtures.hpp"
#include "tests/support/foundation_fixtures.hpp"

namespace velmar::game {
namespace {

using nlohmann::json;

// Unix time in whole seconds, the unit in which the tests write a token's expires.
std::uint64_t now_s() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// An object may have its keys in any order and carry extra ones. An array must hold exactly token,
// path and expiry, in that order.
TEST(CdnTokenRecord, ReadsObjectsAndTriplesAndRefusesEverythingElse) {
    auto ok = parse_cdn_token(json::parse(R"({"expires":7,"tokenPath":"/p","token":"t","extra":1})"));
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(*ok, (CdnToken{"t", "/p", 7}));
    EXPECT_EQ(*parse_cdn_token(json::parse(R"(["t","/p",7])")), (CdnToken{"t", "/p", 7}));
    // Each entry breaks one rule: wrong JSON type, too few or too many elements, no expiry, a
    // negative or fractional expiry, a token that is no string, or a null path.
    for (const char* bad : {R"(null)", R"("t")", R"(["t","/p"])", R"(["t","/p",7,8])", R"({"token":"t","tokenPath":"/p"})",
                            R"({"token":"t","tokenPath":"/p","expires":-1})", R"({"token":"t","tokenPath":"/p","expires":1.5})",
                            R"({"token":1,"tokenPath":"/p","expires":1})", R"({"token":"t","tokenPath":null,"expires":1})"})
        EXPECT_FALSE(parse_cdn_token(json::parse(bad)).ok()) << bad;
}

TEST(CdnTokenQuery, AppendsWithTheRightSeparatorAndEncodesOnlyThePath) {
    // The token holds & and =, which must pass through as they are. The path mixes characters that
    // need escaping with ~._- which do not.
    CdnToken t{"a&b=c", "/beta/x y/é~._-", 42};
    // The URL has no query yet, so the first separator is a question mark. The é is two bytes in
    // UTF-8 and becomes %C3%A9.
    EXPECT_EQ(append_cdn_token("http://h/m.json", t),
              "http://h/m.json?token=a&b=c&token_path=%2Fbeta%2Fx%20y%2F%C3%A9~._-&expires=42");
    EXPECT_EQ(append_cdn_token("http://h/m.json?v=1", t),
              "http://h/m.json?v=1&token=a&b=c&token_path=%2Fbeta%2Fx%20y%2F%C3%A9~._-&expires=42");
}

// The token cache belongs to the process and outlives a test, so the fixture empties it both
// before and after each one. Otherwise a token left by one test could answer the next without a
// request.
class BetaToken : public ::testing::Test {
protected:
    BetaToken() { clear_cdn_token_cache(); }
    ~BetaToken() override { clear_cdn_token_cache(); }
    Result<std::optional<CdnToken>> fetch(Channel c) { return a.run(fetch_cdn_token(a.app, c)); }
    // The session lasts another hour, and its access token is the one expected later in the
    // Authorization header.
    void sign_in() { a.set_session("access-9", static_cast<std::int64_t>(now_s()) + 3600, WebUser{7, "nia", "Nia", 0, true}); }
    // Counting requests to the token endpoint is how the tests tell a cached answer from a fetched
    // one.
    std::size_t token_requests() const { return a.site.requests_to("/api/launcher/beta-token").size(); }

    testing::AuthApp a;
};

// Needing no token is a success with an empty optional, not an error. It holds without a session,
// and the whole request log stays empty.
TEST_F(BetaToken, LiveNeedsNoTokenAndAsksNobody) {
    auto r = fetch(Channel::Live);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->has_value());
    EXPECT_TRUE(a.site.requests().empty());
}

TEST_F(BetaToken, IssuedTokenIsCachedWhileMoreThan300SecondsRemain) {
    sign_in();
    // An hour is far above the 300 second limit, so the second fetch below can use the cached
    // token.
    const std::uint64_t exp = now_s() + 3600;
    a.site.reply_json("GET", "/api/launcher/beta-token", 200,
                      json{{"token", "tok"}, {"tokenPath", "/beta/"}, {"expires", exp}}.dump());
    testing::LogCapture logs;
    auto r = fetch(Channel::Beta);
    ASSERT_TRUE(r.ok()) << r.error().full();
    // The first star opens the Result and the second the optional inside it.
    EXPECT_EQ(**r, (CdnToken{"tok", "/beta/", exp}));
    EXPECT_EQ(a.site.requests_to("/api/launcher/beta-token")[0].header("Authorization"), "Bearer access-9");
    auto issued = logs.with_message("beta CDN token issued");
    ASSERT_EQ(issued.size(), 1u);
    EXPECT_EQ(issued[0]["fields"]["expires"], exp);
    // The value is searched for with its quotes, because the bare letters also occur in the word
    // token of the logged message.
    for (const auto& line : logs.lines()) EXPECT_EQ(line.dump().find("\"tok\""), std::string::npos);

    // Served from the cache, even once the launcher session is gone.
    a.set_session("", 0, WebUser{});
    { auto& s = *a.app.state->session; std::lock_guard g(s.mutex); s.value = AuthSession{}; }
    auto again = fetch(Channel::Beta);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(**again, (CdnToken{"tok", "/beta/", exp}));
    EXPECT_EQ(token_requests(), 1u);

    // Sign-out's hook empties the cache.
    velmar::clear_cdn_token_cache();
    EXPECT_FALSE(cached_cdn_token().has_value());
}

TEST_F(BetaToken, CacheTestIsStrictAt300Seconds) {
    sign_in();
    // The website offers a different token, so the name that comes back shows whether the cache or
    // the website answered.
    a.site.reply_json("GET", "/api/launcher/beta-token", 200, json{{"token", "new"}, {"tokenPath", "/"}, {"expires", now_s() + 9999}}.dump());
    store_cdn_token(CdnToken{"old", "/", now_s() + 301});
    EXPECT_EQ((*fetch(Channel::Beta))->token, "old");
    EXPECT_EQ(token_requests(), 0u);
    // With exactly 300 seconds left the token no longer counts as fresh, so the website is asked.
    // With 301 left, above, it was still served.
    store_cdn_token(CdnToken{"old", "/", now_s() + 300});
    EXPECT_EQ((*fetch(Channel::Beta))->token, "new");
    EXPECT_EQ(token_requests(), 1u);
}

TEST_F(BetaToken, WebsiteAnswersBecomeTheirErrors) {
    sign_in();
    struct Case {
        int status;
        std::string body;
        std::optional<std::string> error;  // none: no token and no error
    };
    // A 404 means there is no token to add and is no error. A 204 counts as success by its status
    // but fails for its empty body, and a repeated key is refused although many JSON parsers
    // accept it.
    const Case cases[] = {
        {403, R"({"error":"no"})", "this account has no beta access"},
        {404, "", std::nullopt},
        {204, "", "beta token fetch failed: invalid JSON response"},
        {200, R"({"token":"t","tokenPath":"/","expires":-5})", "beta token fetch failed: invalid JSON response"},
        {200, R"({"token":"t","token":"u","tokenPath":"/","expires":5})", "beta token fetch failed: invalid JSON response"},
        // The text also goes to the log, where no body of the token endpoint ever goes.
        {500, "boom", "beta token fetch failed: server returned 500: ***redacted***"},
    };
    for (const auto& c : cases) {
        // The route is registered anew on each pass, and the latest registration wins, so each
        // case replaces the answer before it.
        a.site.reply_json("GET", "/api/launcher/beta-token", c.status, c.body);
        auto r = fetch(Channel::Beta);
        if (c.error) {
            ASSERT_FALSE(r.ok()) << c.status;
            EXPECT_EQ(r.error().message(), *c.error);
        } else {
            ASSERT_TRUE(r.ok()) << c.status;
            EXPECT_FALSE(r->has_value());
        }
        // Neither an error nor a 404 may leave anything in the cache.
        EXPECT_FALSE(cached_cdn_token().has_value()) << c.status;
    }
    // A 404 is not remembered: the next call asks again.
    const auto before = token_requests();
    a.site.reply_json("GET", "/api/launcher/beta-token", 404, "");
    (void)fetch(Channel::Beta);
    EXPECT_EQ(token_requests(), before + 1);
}

// Without sign_in the fetch fails before it contacts the website, which the request count of zero
// confirms.
TEST_F(BetaToken, NoSessionMeansSignInFirst) {
    auto r = fetch(Channel::Beta);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "beta requires a logged-in account");
    EXPECT_EQ(token_requests(), 0u);
}

}  // namespace
}  // namespace velmar::game
