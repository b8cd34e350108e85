/*
 * Checks the commands through which the page learns who is signed in and reads from the website:
 * auth_status, api_get and auth_me. The status tests combine the in-memory session with the
 * credential store. The request tests run against a loopback website that records what it
 * receives, so they can check the target and Authorization header actually sent as well as the
 * value or error that comes back. The session is set by hand before each call, and an expired
 * access token is sent as it is, without a refresh.
 */
#include <gtest/gtest.h>

#include "common/json_read.hpp"
#include "launcher/auth/commands.hpp"
#include "launcher/command_set/all_commands.hpp"
#include "launcher/auth/expiry.hpp"
#include "launcher/auth/session.hpp"
#include "tests/support/auth_fixtures.hpp"

namespace velmar::auth {
namespace {

using testing::AuthApp;

const WebUser kUser{42, "nia", "Nia", 7, false};
// Signed, so that the negative offsets used in the tests give expiry times in the past.
std::int64_t now() { return static_cast<std::int64_t>(unix_now()); }

// The first four settings describe the session and the store, and signed_in is the expected
// answer. expires_in is read only when token is set.
struct StatusCase {
    const char* name;
    bool token;
    std::int64_t expires_in;  // relative to now
    bool user;
    bool stored;
    bool signed_in;
};

class AuthStatus : public ::testing::TestWithParam<StatusCase> {
protected:
    AuthApp t;
};

TEST_P(AuthStatus, CountsATokenOrAStoredRefreshToken) {
    const auto& c = GetParam();
    {
        // The lock ends with this block, before auth_status runs: std::mutex is not recursive, so
        // a call that takes it again on this thread must not happen while it is held.
        auto& s = *t.app.state->session;
        std::lock_guard lock(s.mutex);
        if (c.token) {
            s.value.access_token = "A";
            s.value.access_expires_at = now() + c.expires_in;
        }
        if (c.user) s.value.user = kUser;
    }
    if (c.stored) {
        ASSERT_TRUE(t.store->write("").ok());  // even an empty token counts
    }
    auto status = auth_status(t.app);
    EXPECT_EQ(status["signed_in"], c.signed_in);
    if (c.user) {
        EXPECT_EQ(status["user"].dump(), R"({"id":42,"login":"nia","nickname":"Nia","role":7,"betaAccess":false})");
    } else {
        EXPECT_TRUE(status["user"].is_null());
    }
    // The reply keeps insertion order, and signed_in has to come first.
    EXPECT_EQ(status.begin().key(), "signed_in");
}

// An unexpired access token is enough; otherwise both a known user and a stored refresh token are
// needed. expiredWithStored has both and counts, while expiredNoUser and expiredNoStored each lack
// one and do not. An expiry equal to the current second is already expired, as expiresThisSecond
// shows.
INSTANTIATE_TEST_SUITE_P(Table, AuthStatus,
                         ::testing::Values(StatusCase{"validToken", true, 60, true, false, true},
                                           StatusCase{"expiresThisSecond", true, 0, true, false, false},
                                           StatusCase{"expiredWithStored", true, -60, true, true, true},
                                           StatusCase{"expiredNoUser", true, -60, false, true, false},
                                           StatusCase{"expiredNoStored", true, -60, true, false, false},
                                           StatusCase{"userOnlyStored", false, 0, true, true, true},
                                           StatusCase{"nothing", false, 0, false, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A store that notes whether the session lock was held while it was read.
class LockProbeStore final : public platform::CredentialStore {
public:
    explicit LockProbeStore(std::mutex& m) : m_(m) {}
    Result<std::optional<std::string>> read() override {
        if (m_.try_lock()) m_.unlock();
        else held_during_read = true;
        return std::optional<std::string>("R");
    }
    Status write(const std::string&) override { return {}; }
    Status remove() override { return {}; }
    bool held_during_read = false;

private:
    // Not owned: the session that holds this mutex must outlive the store.
    std::mutex& m_;
};

TEST(AuthStatusLocking, ReadsTheStoreWithoutTheSessionLock) {
    AuthApp t;
    // The probe needs the mutex of this app's session, so the app is built first and its auth
    // services are replaced afterwards.
    auto probe = std::make_shared<LockProbeStore>(t.app.state->session->mutex);
    t.app.services.auth = std::make_shared<AuthServices>(probe);
    // Expired five seconds ago, so the answer depends on the store. signed_in being true then
    // proves that the store was read, without which the lock check would mean nothing.
    t.set_session("A", now() - 5, kUser);
    EXPECT_EQ(auth_status(t.app)["signed_in"], true);
    EXPECT_FALSE(probe->held_during_read);
}

class ApiGet : public ::testing::Test {
protected:
    AuthApp t;
    void SetUp() override {
        t.site.reply_json("GET", "/api/news", 200, R"({"items":[1]})");
        t.site.reply_json("GET", "/api/launcher/vote-status", 401, "expired");
        t.site.reply_json("GET", "/api/empty", 204, "");
    }
    // Runs the request to its end, so the website's record of requests is complete when this
    // returns.
    Result<nlohmann::ordered_json> get(std::string path, bool auth) { return t.run(api_get(t.app, std::move(path), auth)); }
};

TEST_F(ApiGet, JoinsThePathUnderTheBase) {
    // Both spellings must reach the website with exactly one slash between base and path.
    for (const char* path : {"api/news?limit=3", "/api/news?limit=3"}) {
        auto r = get(path, false);
        ASSERT_TRUE(r.ok()) << path;
        EXPECT_EQ(r.value().dump(), R"({"items":[1]})");
    }
    auto sent = t.site.requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].target, "/api/news?limit=3");
    EXPECT_EQ(sent[1].target, "/api/news?limit=3");
    (void)get("//api/news", false);
    // The join adds a missing slash but does not collapse extra ones, and the request still goes
    // to the base's own host.
    EXPECT_EQ(t.site.requests().back().target, "//api/news");
}

TEST_F(ApiGet, SendsTheHeldTokenOnlyWhenAsked) {
    t.set_session("A-old", now() - 100, kUser);  // expired: still sent, never refreshed
    ASSERT_TRUE(get("/api/news", false).ok());
    EXPECT_FALSE(t.site.requests().back().header("Authorization").has_value());
    auto r = get("/api/launcher/vote-status", true);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "server returned 401: expired");
    EXPECT_EQ(t.site.requests().back().header("Authorization"), "Bearer A-old");
    EXPECT_TRUE(t.site.requests_to("/api/launcher/refresh").empty());
}

// The page is told the status and a bounded, redacted excerpt of the body, never the body itself.
TEST_F(ApiGet, AnErrorReachesThePageWithABoundedRedactedExcerpt) {
    std::string page = R"({"error":"down","sessionToken":"S-9","detail":")";
    // About 20 MiB, while reading stops at 16 MiB (16777216 bytes). The JSON is therefore cut
    // inside the detail string and never closes, so the redaction has to work on text that does
    // not parse as a whole.
    page += std::string(20u << 20, 'x') + "\"}";
    t.site.on("GET", "/api/server-status", [&page](const httplib::Request&, httplib::Response& res) {
        res.status = 503;
        res.set_content(page, "application/json");
    });
    // Goes through the command table by name, as a call from the page does, so the checked text is
    // the one the command finally returns.
    CommandTable table;
    register_all_commands(table);
    auto r = testing::invoke_command(table, t.app, "api_get", nlohmann::json{{"path", "/api/server-status"}});
    ASSERT_FALSE(r.ok());
    const std::string text = r.error().message();
    EXPECT_EQ(text.rfind(R"(server returned 503: {"error":"down","sessionToken":"***redacted***","detail":"xxx)", 0), 0u)
        << text.substr(0, 200);
    EXPECT_TRUE(text.ends_with("… [cut: 16777216 bytes in all]")) << text.substr(text.size() - 80);
    // 2048 bytes for the excerpt, and 100 for the status text before it and the cut note after it.
    EXPECT_LE(text.size(), 2048u + 100u);
}

// Asking for authorization while signed out is no error here: the request simply goes without the
// header. auth_me, by contrast, refuses.
TEST_F(ApiGet, SignedOutGoesWithoutAuthorizationAnd204IsNull) {
    ASSERT_TRUE(get("/api/news", true).ok());
    EXPECT_FALSE(t.site.requests().back().header("Authorization").has_value());
    auto r = get("/api/empty", false);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r.value().is_null());
}

TEST_F(ApiGet, APathWithAControlCharacterIsRefusedAndNothingIsSent) {
    t.set_session("A1", now() + 3600, kUser);
    // The strings with a NUL are built with an explicit length, because a plain C string would end
    // at it. The bytes C2 85 are U+0085, a control character outside ASCII, so a check of single
    // bytes below 0x20 would miss it.
    const std::string paths[] = {std::string("/api/news\0/../../admin", 23), "/api/news\n", "/api/news\r\nX-Evil: 1",
                                 "/api/\tnews", "/api/news\x7f", "/api/news\xc2\x85", std::string("\0", 1)};
    for (const auto& path : paths) {
        auto r = get(path, true);
        ASSERT_FALSE(r.ok()) << path;
        EXPECT_EQ(r.error().message().rfind("network error: builder error for url (", 0), 0u) << r.error().message();
        // The error quotes the refused URL, but a NUL must not get into the message raw.
        EXPECT_EQ(r.error().message().find('\0'), std::string::npos);
    }
    EXPECT_TRUE(t.site.requests().empty());
}

// What a URL cannot carry as it is goes percent-encoded, as a browser sends it; what it can stays.
TEST_F(ApiGet, APathWithCharactersAURLCannotCarryIsEncodedAndSent) {
    t.site.reply_json("GET", "/api/.*", 200, R"({"ok":true})");
    // The é goes out as its two UTF-8 bytes, %C3%A9. Existing escapes are neither encoded twice
    // (%20 does not become %2520) nor decoded (%41 stays). A backtick may stand in a query, and a
    // fragment is not sent at all.
    struct Case {
        std::string path, target;
    } cases[] = {
        {"/api/news list", "/api/news%20list"},
        {"/api/news?q=a b&tag=\"x\"", "/api/news?q=a%20b&tag=%22x%22"},
        {"/api/caf\xC3\xA9/<b>", "/api/caf%C3%A9/%3Cb%3E"},
        {"/api/{id}?page=`1`", "/api/%7Bid%7D?page=`1`"},
        {"/api/already%20encoded?x=%41", "/api/already%20encoded?x=%41"},
        {"/api/news#part two", "/api/news"},
    };
    for (const auto& c : cases) {
        auto r = get(c.path, false);
        ASSERT_TRUE(r.ok()) << c.path << ": " << r.error().message();
        EXPECT_EQ(t.site.requests().back().target, c.target) << c.path;
    }
}

TEST_F(ApiGet, RepliesKeepTheWebsitesKeyOrder) {
    // The keys are deliberately out of alphabetical order, at the top and inside the array: a
    // plain nlohmann::json would sort them, so only an ordered type kept all the way through
    // returns the same text.
    const std::string body = R"({"zeta":1,"alpha":{"y":[{"m":1,"b":2}],"c":null},"mid":"x"})";
    t.site.reply_json("GET", "/api/launcher/notices", 200, body);
    t.site.reply_json("GET", "/api/launcher/me", 200, body);
    auto r = get("/api/launcher/notices", false);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r.value().dump(), body);
    t.set_session("A1", now() + 3600, kUser);
    auto me = t.run(auth_me(t.app));
    ASSERT_TRUE(me.ok()) << me.error().message();
    EXPECT_EQ(me.value().dump(), body);
}

TEST_F(ApiGet, RepliesNestedTooDeepAreRefusedAsUnreadable) {
    // Builds n arrays inside each other; nested(2) is [[]].
    const auto nested = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
    t.site.reply_json("GET", "/api/deep", 200, nested(100'000));
    t.site.reply_json("GET", "/api/deep-object", 200, [] {
        std::string s;
        for (int i = 0; i < 600; ++i) s += "{\"a\":";
        return s + "1" + std::string(600, '}');
    }());
    // Exactly at the limit is still accepted, whereas the 600 nested objects above exceed the 512
    // levels named in the error.
    t.site.reply_json("GET", "/api/at-cap", 200, nested(kJsonMaxDepth));
    for (const char* path : {"/api/deep", "/api/deep-object"}) {
        auto r = get(path, false);
        ASSERT_FALSE(r.ok()) << path;
        EXPECT_EQ(r.error().message(), "network error: error decoding response body: nesting deeper than 512 levels");
    }
    auto r = get("/api/at-cap", false);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r.value().dump(), nested(kJsonMaxDepth));
}

TEST_F(ApiGet, ARedirectToAnotherOriginDropsTheToken) {
    // A second server on its own port, which makes it another origin even though the host is the
    // same.
    testing::LoopbackHttp elsewhere;
    elsewhere.reply_json("GET", "/steal", 200, R"({"got":true})");
    const std::string target = elsewhere.base() + "/steal";
    t.site.on("GET", "/api/launcher/streams", [target](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(target);
    });
    t.set_session("A1", now() + 3600, kUser);
    auto r = get("/api/launcher/streams", true);
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_EQ(elsewhere.requests().size(), 1u);
    EXPECT_FALSE(elsewhere.requests()[0].header("Authorization").has_value());
    EXPECT_EQ(t.site.requests().back().header("Authorization"), "Bearer A1");
}

// The host is compared without regard to case, and a missing port equals the scheme's default, 443
// for https. Another host's name inside the path changes nothing, but one that merely begins with
// the base's host is different. A relative URL or an empty base has no origin and never matches.
TEST(SameOrigin, ComparesSchemeHostAndPort) {
    const std::string base = "https://site.example";
    EXPECT_TRUE(same_origin_as_base("https://site.example/api/x", base));
    EXPECT_TRUE(same_origin_as_base("https://SITE.example:443//evil.example/x", base));
    EXPECT_TRUE(same_origin_as_base("https://site.example/@evil.example", base));
    EXPECT_FALSE(same_origin_as_base("http://site.example/api", base));
    EXPECT_FALSE(same_origin_as_base("https://site.example:8443/api", base));
    EXPECT_FALSE(same_origin_as_base("https://site.example.evil/api", base));
    EXPECT_FALSE(same_origin_as_base("/api/x", base));
    EXPECT_FALSE(same_origin_as_base("https://site.example/api", ""));
}

TEST(AuthMe, NeedsAHeldTokenAndSendsIt) {
    AuthApp t;
    auto r = t.run(auth_me(t.app));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "not signed in");
    // The refusal comes before any request is made.
    EXPECT_TRUE(t.site.requests().empty());

    t.site.reply_json("GET", "/api/launcher/me", 200, R"({"id":42})");
    // Expired one second ago: holding a token is what counts here, not whether it is still valid.
    t.set_session("A1", now() - 1, kUser);
    r = t.run(auth_me(t.app));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().dump(), R"({"id":42})");
    EXPECT_EQ(t.site.requests().back().header("Authorization"), "Bearer A1");
}

}  // namespace
}  // namespace velmar::auth
