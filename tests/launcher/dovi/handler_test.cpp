/*
 * Drives the dovi request handler with Thrift messages built in memory and checks its replies, log
 * lines and outgoing web requests. The fixture wires a handler to a real session registry, a fake
 * source of launcher session tokens and a recorder of opened addresses, and registers one game
 * session for the tests to use. Messages go through framing, header reading and dispatch, while
 * token and checkout tests also call the underlying coroutines directly. Website calls reach a
 * loopback server chosen through an environment variable, which has to be set before the call
 * under test and stay set until it ends.
 */
#include "launcher/dovi/handler.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "launcher/dovi/dispatch.hpp"
#include "tests/support/dovi_fixtures.hpp"
#include "tests/support/foundation_fixtures.hpp"
#include "tests/support/loopback_http.hpp"

namespace velmar::dovi {
namespace {

using velmar::testing::call_with_strings;
using velmar::testing::CoRunner;
using velmar::testing::LogCapture;
using velmar::testing::LoopbackHttp;
using velmar::testing::ScopedEnv;
using velmar::testing::ThriftMsg;

// A canned reply of the website: the status and the JSON body.
struct Answer {
    int status;
    std::string body;
};

// The state behind the fake session provider. Tests change outcome to steer the next call and read
// calls to prove that the provider was, or was not, asked. The counter is atomic, so it can be
// read whichever thread runs the provider.
struct FakeSession {
    SessionToken outcome = SessionToken::token("access-1");
    std::atomic<int> calls{0};
};

// The addresses handed to the opener. The mutex guards urls, because the opener may run on a
// thread other than the test's.
struct Opened {
    std::mutex m;
    std::vector<std::string> urls;
};

// A handler with its dependencies replaced by shared state that a test can change after set-up.
// The closures hold shared pointers of their own, not references to the fixture.
class DoviHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        handler.registry = std::make_shared<GameSessionRegistry>();
        auto s = session;
        // The coroutine reads s through the closure, so the handler's shared pointer to the
        // provider must outlive a running call.
        handler.session_provider = std::make_shared<const dovi_session_provider>([s]() -> dovi_session_token_future {
            s->calls++;
            co_return s->outcome;
        });
        auto o = opened;
        handler.url_opener = std::make_shared<const dovi_url_opener>([o](const std::string& url) {
            std::lock_guard lock(o->m);
            o->urls.push_back(url);
        });
        auto ac = auto_connect;
        // The setting is read at each call and not captured as text, so a test can change the
        // string and see the next reply follow.
        handler.auto_connect_type = std::make_shared<const dovi_auto_connect_type>([ac] { return auto_connect_type_value(*ac); });
        handler.blocking = runner.blocking.get_executor();
        handler.http = runner.engine;
        // The first session of a new registry gets instance 0. The connect cases depend on it, as
        // they look for 0 both explicitly and when the field is left out.
        auto reg = handler.registry->register_session(42, "player1", "Nick", "en", "live");
        key = reg.key;
        instance = reg.instance_id;
    }

    // Sends one message the way a connection would: take the payload out of its frame, read the
    // header, then dispatch with the reader placed at the argument struct. A failure at any step
    // comes back as the error, and the reply bytes are returned only when dispatch succeeds. The
    // frame and the reader are locals, which is fine because run blocks until the coroutine is
    // done.
    Result<Bytes> call(const Bytes& msg) {
        auto frame = frame_from_bytes(msg);
        if (!frame.ok()) return std::move(frame).error();
        ThriftReader reader(*frame);
        auto begin = reader.read_message_begin();
        if (!begin.ok()) return std::move(begin).error();
        Bytes out;
        Status st = runner.run(dispatch_dovi_call(handler, reader, begin->name, begin->seqid, out));
        if (!st.ok()) return std::move(st).error();
        return out;
    }

    // Skips the Thrift layer and returns the token text or the error as a value, so codes and
    // messages can be compared without decoding a reply.
    std::variant<std::string, DoviError> token_for(const std::string& k) {
        return runner.run(dovi_get_game_token(handler, k));
    }

    // Returns a copy made under the lock, so the caller can compare it without holding the mutex.
    std::vector<std::string> opened_urls() {
        std::lock_guard lock(opened->m);
        return opened->urls;
    }

    // Declared first and so destroyed last: the handler below keeps the runner's blocking executor
    // and its HTTP engine.
    CoRunner runner;
    DoviHandler handler;
    std::shared_ptr<FakeSession> session = std::make_shared<FakeSession>();
    std::shared_ptr<Opened> opened = std::make_shared<Opened>();
    std::shared_ptr<std::string> auto_connect = std::make_shared<std::string>("characterSelection");
    std::string key;
    std::int32_t instance = 0;
};

// Builds the expected reply with the same writer the handler's side uses. Comparing with it checks
// the method name, sequence id and text, not the byte encoding itself.
Bytes string_reply(std::string_view name, std::int32_t seqid, std::string_view text) {
    Bytes b;
    write_string_reply(b, name, seqid, text);
    return b;
}

// ---- method table ------------------------------------------------------------------------------

TEST_F(DoviHandlerTest, MethodReplies) {
    // A second session with another login and language makes the lookups choose. A handler that
    // just took the latest session would answer "other" or "es" in the cases below.
    handler.registry->register_session(7, "other", "O", "es", "beta");  // instance 1
    auto bool_reply = [](std::string_view n, std::int32_t s) {
        Bytes b;
        write_bool_reply(b, n, s, false);
        return b;
    };
    auto void_reply = [](std::string_view n, std::int32_t s) {
        Bytes b;
        write_void_reply(b, n, s);
        return b;
    };
    auto exception = [](std::string_view n, std::int32_t s) {
        Bytes b;
        // The text repeats the name exactly as it was received, letter case included.
        write_application_exception(b, n, s, "unknown method: " + std::string(n));
        return b;
    };
    struct Case {
        const char* label;
        ThriftMsg msg;
        Bytes expected;
    };
    // Replies are compared byte for byte, so the sequence id must be echoed as well. An unknown
    // instance or key gives the text "no-account" and not an error. The language falls back to
    // "fr" without a session, and a settings key that is not recognised gives "ignore".
    std::vector<Case> cases = {
        {"connect by instance", ThriftMsg().begin("connect", 1).sfield(1, "a").sfield(2, "b").ifield(3, 0).sfield(4, "c").stop(),
         string_reply("connect", 1, key)},
        {"connect without instance looks for 0", ThriftMsg().begin("connect", 2).stop(), string_reply("connect", 2, key)},
        {"connect unknown instance", ThriftMsg().begin("connect", 3).ifield(3, 3).stop(), string_reply("connect", 3, "no-account")},
        {"userInfo_get known", call_with_strings("userInfo_get", 4, {key}), string_reply("userInfo_get", 4, "player1")},
        {"userInfo_get unknown", call_with_strings("userInfo_get", 5, {"nope"}), string_reply("userInfo_get", 5, "no-account")},
        {"language of the session", call_with_strings("settings_get", 6, {key, "language"}), string_reply("settings_get", 6, "en")},
        {"language without session", call_with_strings("settings_get", 7, {"nope", "language"}), string_reply("settings_get", 7, "fr")},
        {"other case is another key", call_with_strings("settings_get", 8, {key, "Language"}), string_reply("settings_get", 8, "ignore")},
        {"connection port", call_with_strings("settings_get", 9, {key, "connectionPort"}), string_reply("settings_get", 9, "448")},
        {"auto connect default", call_with_strings("settings_get", 10, {key, "autoConnectType"}), string_reply("settings_get", 10, "1")},
        {"empty key", call_with_strings("settings_get", 11, {key, ""}), string_reply("settings_get", 11, "ignore")},
        {"settings_set", call_with_strings("settings_set", 12, {"a", "b", "c"}), void_reply("settings_set", 12)},
        {"version", call_with_strings("doviVersion_get", 13, {"x"}), string_reply("doviVersion_get", 13, "1.2.0")},
        {"version is the build's", call_with_strings("doviVersion_get", 20, {"x"}),
         string_reply("doviVersion_get", 20, VELMAR_LAUNCHER_VERSION)},
        {"must update", call_with_strings("doviMustUpdate_get", 14, {"x"}), bool_reply("doviMustUpdate_get", 14)},
        {"update available", call_with_strings("updater_isUpdateAvailable", 15, {}), bool_reply("updater_isUpdateAvailable", 15)},
        {"restart on exit", call_with_strings("release_restartOnExit", 16, {"x"}), void_reply("release_restartOnExit", 16)},
        {"exit and repair", call_with_strings("release_exitAndRepair", 17, {key}), void_reply("release_exitAndRepair", 17)},
        {"unknown method", call_with_strings("foo", 9, {"x"}), exception("foo", 9)},
        {"method names are case-sensitive", call_with_strings("Connect", 18, {}), exception("Connect", 18)},
        {"oneway is answered too", ThriftMsg().begin("doviVersion_get", 19, kOneway).stop(), string_reply("doviVersion_get", 19, "1.2.0")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto out = call(c.msg);
        ASSERT_TRUE(out.ok()) << out.error().full();
        EXPECT_EQ(*out, c.expected);
    }
    *auto_connect = "lastCharacter";
    auto out = call(call_with_strings("settings_get", 20, {key, "autoConnectType"}));
    ASSERT_TRUE(out.ok());
    // The same handler now answers "2", where it answered "1" before the shared setting changed.
    EXPECT_EQ(*out, string_reply("settings_get", 20, "2"));
}

TEST_F(DoviHandlerTest, ArgumentErrorsFailTheDispatchWithoutAReply) {
    // Field 9 is an empty map: a key type, a value type and a count of zero. It is refused for its
    // type alone, before its contents could matter, and 13 in the message is Thrift's number for a
    // map.
    auto out = call(ThriftMsg().begin("connect", 1).field(kMap, 9).u8(kI32).u8(kI32).i32(0).stop());
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().full(), "thrift: skip unsupported field type 13");

    // An unknown method's arguments are not read, so the same struct is no error there.
    auto unknown = call(ThriftMsg().begin("nope", 1).field(kMap, 9).u8(kI32).u8(kI32).i32(0).stop());
    // Success here means that a reply was written; for an unknown method that reply is the
    // application exception.
    ASSERT_TRUE(unknown.ok());
}

TEST_F(DoviHandlerTest, ConnectAndExitAndRepairLogLines) {
    // Has to exist before the calls, since it collects the lines logged while it is alive.
    LogCapture logs(log::Level::Info);
    ASSERT_TRUE(call(ThriftMsg().begin("connect", 1).ifield(3, 3).stop()).ok());
    ASSERT_TRUE(call(ThriftMsg().begin("connect", 1).ifield(3, instance).stop()).ok());
    ASSERT_TRUE(call(call_with_strings("release_exitAndRepair", 2, {key})).ok());
    ASSERT_TRUE(call(call_with_strings("foo", 3, {})).ok());
    auto lines = logs.lines();
    // One line per call, in the order of the calls. The check is fatal because the lines are
    // indexed below.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0]["level"], "WARN");
    EXPECT_EQ(lines[0]["fields"]["message"], "connect: unknown instance");
    // There are two targets: the one among the fields is the short "dovi", and the one at the top
    // of the line names the module that logged it.
    EXPECT_EQ(lines[0]["fields"]["target"], "dovi");
    EXPECT_EQ(lines[0]["fields"]["instance_id"], 3);
    EXPECT_EQ(lines[0]["target"], "velmar_launcher_lib::dovi::handler");
    EXPECT_EQ(lines[1]["fields"]["message"], "connect ok");
    EXPECT_EQ(lines[2]["fields"]["message"], "release_exitAndRepair requested");
    EXPECT_EQ(lines[2]["fields"]["instance_id"], instance);
    // The session key is a credential: it must not reach the log file.
    for (const auto& l : lines) EXPECT_EQ(l.dump().find(key), std::string::npos) << l.dump();
    EXPECT_EQ(lines[3]["fields"]["message"], "unknown Thrift method");
    EXPECT_EQ(lines[3]["fields"]["method"], "foo");
    EXPECT_EQ(lines[3]["target"], "velmar_launcher_lib::dovi::dispatch");
}

TEST(DoviHandlerContext, AutoConnectTypeValue) {
    // The match is exact. Another letter case, a trailing space and the empty string all fall back
    // to "1".
    EXPECT_EQ(auto_connect_type_value("lastCharacter"), "2");
    for (const char* other : {"lastcharacter", "LastCharacter", "lastCharacter ", "characterSelection", ""})
        EXPECT_EQ(auto_connect_type_value(other), "1") << other;
}

// Copying a handler copies its shared pointers. A session registered through one copy after the
// copying is found through the other, and both use one provider.
TEST(DoviHandlerContext, CopiesShareTheRegistryAndProviderCallsAreIndependent) {
    DoviHandler a;
    a.registry = std::make_shared<GameSessionRegistry>();
    auto calls = std::make_shared<int>(0);
    a.session_provider = std::make_shared<const dovi_session_provider>([calls]() -> dovi_session_token_future {
        ++*calls;
        co_return SessionToken::token("t" + std::to_string(*calls));
    });
    DoviHandler b = a;
    auto reg = a.registry->register_session(1, "l", "n", "fr", "live");
    EXPECT_TRUE(b.registry->find(reg.key).has_value());
    CoRunner r;
    // Calling the provider only creates the coroutine; its body, and with it the counter, starts
    // when the coroutine is run. The second one is run first and therefore gets "t1", which shows
    // that the calls do not depend on the order they were made in.
    auto f1 = (*b.session_provider)();
    auto f2 = (*b.session_provider)();
    EXPECT_EQ(r.run(std::move(f2)).text, "t1");
    EXPECT_EQ(r.run(std::move(f1)).text, "t2");
}

// ---- game token --------------------------------------------------------------------------------

TEST_F(DoviHandlerTest, MintsOnceThenReusesTheCachedToken) {
    // The whole path of a first token: the session token goes out as the bearer, the reply's token
    // is returned and cached with its expiry, and a second request is answered from that cache.
    LogCapture logs(log::Level::Info);
    LoopbackHttp site;
    ScopedEnv site_env("VELMAR_WEBSITE_BASE", site.base());
    site.reply_json("POST", "/api/launcher/game-token", 200, R"({"token":"gt-1","expiresInSeconds":300})");

    // Taken before the call so that the expiry can be bracketed. The handler reads the clock
    // somewhere between the two readings, so the expiry lies from before + 300 up to the later
    // reading + 300.
    auto before = unix_now_seconds();
    auto first = token_for(key);
    ASSERT_EQ(std::get<std::string>(first), "gt-1");
    auto seen = site.requests_to("/api/launcher/game-token");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer access-1");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    // The request carries a JSON null as its body, not an empty one.
    EXPECT_EQ(seen[0].body, "null");
    auto cached = handler.registry->find(key)->game_token;
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->token, "gt-1");
    EXPECT_GE(cached->expires_at, before + 300);
    EXPECT_LE(cached->expires_at, unix_now_seconds() + 300);

    // Same answer through the wire method, with no second request.
    auto out = call(ThriftMsg().begin("auth_getGameTokenWithWindowId", 5).sfield(1, key).ifield(2, 1).ifield(3, 2).stop());
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(*out, string_reply("auth_getGameTokenWithWindowId", 5, "gt-1"));
    EXPECT_EQ(site.requests_to("/api/launcher/game-token").size(), 1u);
    // A cached token is answered without asking for a session token either, so the count stays at
    // one.
    EXPECT_EQ(session->calls, 1);

    // No log line carries a token.
    for (const auto& l : logs.lines()) {
        EXPECT_EQ(l.dump().find("gt-1"), std::string::npos);
        EXPECT_EQ(l.dump().find("access-1"), std::string::npos);
    }
}

TEST_F(DoviHandlerTest, ReuseMarginIsSixtySeconds) {
    LoopbackHttp site;
    ScopedEnv site_env("VELMAR_WEBSITE_BASE", site.base());
    // Gives a token without a lifetime, which is enough here, as the test looks at which token is
    // returned.
    site.reply_json("POST", "/api/launcher/game-token", 200, R"({"token":"fresh"})");

    // With 61 seconds left the cached token is used. With 60 left, below, it is replaced, so reuse
    // needs strictly more than sixty seconds.
    handler.registry->set_game_token(key, {"old", unix_now_seconds() + 61});
    EXPECT_EQ(std::get<std::string>(token_for(key)), "old");
    EXPECT_TRUE(site.requests_to("/api/launcher/game-token").empty());

    handler.registry->set_game_token(key, {"old", unix_now_seconds() + 60});
    // Started after the reuse half, so that the two lines checked below both come from the new
    // mint.
    LogCapture logs(log::Level::Info);
    EXPECT_EQ(std::get<std::string>(token_for(key)), "fresh");
    EXPECT_EQ(site.requests_to("/api/launcher/game-token").size(), 1u);
    auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["fields"]["message"], "cached game token stale; re-minting");
    EXPECT_EQ(lines[1]["fields"]["message"], "minted game token");
    EXPECT_EQ(lines[1]["fields"]["instance_id"], instance);
}

TEST_F(DoviHandlerTest, TokenLifetimes) {
    LoopbackHttp site;
    ScopedEnv site_env("VELMAR_WEBSITE_BASE", site.base());
    // The route is registered once and reads this shared string at each request, so a case only
    // has to change the text.
    auto body = std::make_shared<std::string>();
    site.on("POST", "/api/launcher/game-token", [body](const httplib::Request&, httplib::Response& res) {
        res.set_content(*body, "application/json");
    });
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    // A lifetime that is missing or is not a 64-bit integer counts as 600 seconds: null, a string,
    // a fraction, a boolean, and 9223372036854775808, which is one past the largest value. A
    // negative integer is taken as given. An empty token is still a token and gets cached.
    struct Case {
        std::string body;
        std::optional<std::int64_t> lifetime;  // none: saturates at the largest time
    } cases[] = {
        {R"({"token":"t"})", 600},
        {R"({"token":"t","expiresInSeconds":null})", 600},
        {R"({"token":"t","expiresInSeconds":"120"})", 600},
        {R"({"token":"t","expiresInSeconds":1.5})", 600},
        {R"({"token":"t","expiresInSeconds":true})", 600},
        {R"({"token":"t","expiresInSeconds":9223372036854775808})", 600},
        {R"({"token":"t","expiresInSeconds":120})", 120},
        {R"({"token":"t","expiresInSeconds":-30})", -30},
        {R"({"token":"t","expiresInSeconds":9223372036854775807})", std::nullopt},
        {R"({"token":"","expiresInSeconds":100})", 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        *body = c.body;
        // An expiry of 0 is long past, so each case is forced to mint and cannot pass on the token
        // of the case before.
        handler.registry->set_game_token(key, {"stale", 0});
        auto before = unix_now_seconds();
        auto answer = token_for(key);
        ASSERT_TRUE(std::holds_alternative<std::string>(answer));
        auto cached = *handler.registry->find(key)->game_token;
        EXPECT_EQ(cached.token, std::get<std::string>(answer));
        if (c.lifetime) {
            EXPECT_GE(cached.expires_at, before + *c.lifetime);
            EXPECT_LE(cached.expires_at, unix_now_seconds() + *c.lifetime);
        } else {
            // The current time plus the largest lifetime would overflow, so the expiry stops at
            // the largest time and needs no bracket.
            EXPECT_EQ(cached.expires_at, kMax);
        }
    }
    // A token already past its expiry is answered once; the next call mints again.
    *body = R"({"token":"short","expiresInSeconds":-30})";
    handler.registry->set_game_token(key, {"stale", 0});
    // The server keeps the requests of all the cases so far, so what is checked is the increase.
    auto n = site.requests_to("/api/launcher/game-token").size();
    EXPECT_EQ(std::get<std::string>(token_for(key)), "short");
    EXPECT_EQ(std::get<std::string>(token_for(key)), "short");
    EXPECT_EQ(site.requests_to("/api/launcher/game-token").size(), n + 2);
}

TEST_F(DoviHandlerTest, TokenErrors) {
    LoopbackHttp site;
    ScopedEnv site_env("VELMAR_WEBSITE_BASE", site.base());
    // An empty expected message means that the text comes from the JSON reader and only its prefix
    // is checked. request_sent is false where the failure happens before the website is contacted.
    struct Case {
        const char* label;
        SessionToken session;
        Answer answer;
        DoviError expected;
        bool request_sent;
    };
    // Code 2001 is for a launcher that is signed out; the other failures here use 1001. A refused
    // session stops the call before any request, even though the canned reply holds a usable
    // token. A reply without a string token, an empty 204 included, gives the same text in each
    // case.
    std::vector<Case> cases = {
        {"launcher signed out", SessionToken::none(), {200, R"({"token":"x"})"}, {2001, "launcher session expired"}, false},
        {"refresh failed", SessionToken::error("network error: down"), {200, R"({"token":"x"})"}, {1001, "network error: down"}, false},
        // The reply is the game's token: not even an error's body of it is kept.
        {"website says 401", SessionToken::token("a"), {401, R"({"error":"nope"})"}, {1001, "server returned 401: ***redacted***"}, true},
        // Past the protocol's own string limit once: the message stays short.
        {"website says 500 at length", SessionToken::token("a"), {500, std::string(20u << 20, 'x')},
         {1001, "server returned 500: ***redacted***"}, true},
        {"204 reply", SessionToken::token("a"), {204, ""}, {1001, "game-token response missing 'token'"}, true},
        {"token not a string", SessionToken::token("a"), {200, R"({"token":5})"}, {1001, "game-token response missing 'token'"}, true},
        {"reply not an object", SessionToken::token("a"), {200, R"(["token"])"}, {1001, "game-token response missing 'token'"}, true},
        {"success body not JSON", SessionToken::token("a"), {200, "<html>"}, {1001, ""}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        session->outcome = c.session;
        site.reply_json("POST", "/api/launcher/game-token", c.answer.status, c.answer.body);
        // Already expired, so that a mint is attempted, and named so that it can be recognised
        // afterwards.
        handler.registry->set_game_token(key, {"kept", 0});
        auto n = site.requests_to("/api/launcher/game-token").size();
        auto answer = token_for(key);
        ASSERT_TRUE(std::holds_alternative<DoviError>(answer));
        const auto& err = std::get<DoviError>(answer);
        EXPECT_EQ(err.code, c.expected.code);
        if (!c.expected.message.empty())
            EXPECT_EQ(err.message, c.expected.message);
        else
            EXPECT_EQ(err.message.rfind("network error: ", 0), 0u) << err.message;
        EXPECT_EQ(site.requests_to("/api/launcher/game-token").size(), n + (c.request_sent ? 1 : 0));
        // A failed mint leaves the cached token as it was.
        EXPECT_EQ(handler.registry->find(key)->game_token->token, "kept");
    }

    auto before = site.requests_to("/api/launcher/game-token").size();
    // An unknown session key is answered with an error reply, code 3, while the dispatch itself
    // succeeds. It is settled from the registry alone, so no request goes out.
    auto out = call(ThriftMsg().begin("auth_getGameToken", 4).sfield(1, "unknown").ifield(2, 0).stop());
    ASSERT_TRUE(out.ok());
    Bytes expected;
    write_error_reply(expected, "auth_getGameToken", 4, 3, "unknown game session");
    EXPECT_EQ(*out, expected);
    EXPECT_EQ(site.requests_to("/api/launcher/game-token").size(), before);
}

TEST_F(DoviHandlerTest, SessionGoneDuringMintStillAnswersAndStoresNothing) {
    LoopbackHttp site;
    ScopedEnv site_env("VELMAR_WEBSITE_BASE", site.base());
    auto reg = handler.registry;
    auto inst = instance;
    // The session is removed while the request is under way: after the handler has found it and
    // before the reply arrives.
    site.on("POST", "/api/launcher/game-token", [reg, inst](const httplib::Request&, httplib::Response& res) {
        reg->remove(inst);
        res.set_content(R"({"token":"late"})", "application/json");
    });
    EXPECT_EQ(std::get<std::string>(token_for(key)), "late");
    // Storing the token must not bring the removed session back. The caller still gets its token,
    // but the registry stays empty.
    EXPECT_FALSE(handler.registry->find(key).has_value());
    EXPECT_TRUE(handler.registry->snapshot().empty());
}

// ---- shop checkout -----------------------------------------------------------------------------

TEST(DoviShop, UserIdParsing) {
    // The text is one optional sign followed by digits up to its end. Leading zeros are fine,
    // while spaces, a second sign, a point or a hexadecimal prefix give no value. The limits are
    // exact: 9223372036854775807 parses, and one more gives none instead of wrapping round.
    struct Case {
        const char* text;
        std::optional<std::int64_t> value;
    } cases[] = {
        {"42", 42},
        {"+42", 42},
        {"-7", -7},
        {"007", 7},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"+-4", std::nullopt},
        {" 42", std::nullopt},
        {"4 2", std::nullopt},
        {"42 ", std::nullopt},
        {"4.2", std::nullopt},
        {"4|2", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_user_id(c.text), c.value) << c.text;
}

TEST(DoviShop, OnlyHttpsAddressesAreOpened) {
    // The scheme may be in any letter case, but a host has to follow it. White space refuses the
    // address wherever it stands, a trailing line break included.
    for (const char* ok : {"https://shop.example/pay?x=1", "HTTPS://shop.example"}) EXPECT_TRUE(is_https_url(ok)) << ok;
    for (const char* bad : {"http://shop.example", "file:///etc/passwd", "https://", "https:///x", "javascript:alert(1)",
                            "https://shop.example/a b", "https://shop.example\n", " https://shop.example", "shop.example"})
        EXPECT_FALSE(is_https_url(bad)) << bad;
}

TEST(DoviShop, SaturatingArithmetic) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    // The true sum is four past the largest value, so the result stays at the limit. Sums and
    // differences that fit come out unchanged.
    EXPECT_EQ(saturating_add(kMax - 1, 5), kMax);
    EXPECT_EQ(saturating_add(-5, kMin), kMin);
    EXPECT_EQ(saturating_add(10, -3), 7);
    EXPECT_EQ(saturating_sub(kMin, 1), kMin);
    EXPECT_EQ(saturating_sub(kMax, -1), kMax);
    EXPECT_EQ(saturating_sub(100, 40), 60);
}

TEST_F(DoviHandlerTest, CheckoutPostsAndOpensThePage) {
    LoopbackHttp site;
    ScopedEnv site_env("VELMAR_WEBSITE_BASE", site.base());
    site.reply_json("POST", "/api/launcher/shop/checkout", 200, R"({"checkoutUrl":"https://shop.example/c/1"})");
    LogCapture logs(log::Level::Info);
    // Starts as true, so the check below can pass only if the coroutine got as far as recording
    // the real state.
    bool provider_called_before_reply = true;
    // Dispatch is awaited here and not through call, because the provider count has to be read
    // right after dispatch returns, before the checkout gets a turn to run. The closure is a
    // temporary, but it lives until the end of this statement, and run finishes within it.
    auto out = runner.run([&]() -> asio::awaitable<Result<Bytes>> {
        // The settings key carries the order as three parts split at the bars: the marker, the
        // product a"b\c and the user id +42. The quote and the backslash test the escaping, and
        // the plus sign tests that the id is sent as the number 42.
        auto msg = call_with_strings("settings_get", 3, {key, "[SHOP]|a\"b\\c|+42"});
        auto frame = frame_from_bytes(msg.bytes());
        ThriftReader reader(*frame);
        auto begin = reader.read_message_begin();
        Bytes reply;
        Status st = co_await dispatch_dovi_call(handler, reader, begin->name, begin->seqid, reply);
        provider_called_before_reply = session->calls > 0;
        if (!st) co_return std::move(st).error();
        co_return reply;
    }());
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(*out, string_reply("settings_get", 3, "ignore"));
    EXPECT_FALSE(provider_called_before_reply);  // answered before the checkout started

    // This relies on run having finished the checkout started by the dispatch, and not just the
    // reply.
    auto seen = site.requests_to("/api/launcher/shop/checkout");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body, R"({"productKey":"a\"b\\c","userId":42})");
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer access-1");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    EXPECT_EQ(opened_urls(), std::vector<std::string>{"https://shop.example/c/1"});
    auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["fields"]["message"], "shop checkout url received");
    // Read back from the parsed log line, the product key has its quote and backslash unescaped
    // again.
    EXPECT_EQ(lines[0]["fields"]["product_key"], "a\"b\\c");
}

TEST_F(DoviHandlerTest, ShopKeysThatStartNothing) {
    LoopbackHttp site;
    ScopedEnv site_env("VELMAR_WEBSITE_BASE", site.base());
    site.reply_json("POST", "/api/launcher/shop/checkout", 200, R"({"checkoutUrl":"https://shop.example/c/1"})");
    // The product, the user id or the bars between them are missing or empty. The game gets the
    // usual "ignore" in each case, so it cannot tell these keys from one that starts a checkout.
    for (std::string k : {"[SHOP]|abc", "[SHOP]||42", "[SHOP]|abc|", "[SHOP]", "[SHOP]|"}) {
        auto out = call(call_with_strings("settings_get", 1, {key, k}));
        ASSERT_TRUE(out.ok());
        EXPECT_EQ(*out, string_reply("settings_get", 1, "ignore")) << k;
    }
    // A key the registry does not know opens nothing either.
    ASSERT_TRUE(call(call_with_strings("settings_get", 1, {"not-a-session", "[SHOP]|abc|42"})).ok());
    // Nothing got as far as asking for a session token, let alone the website, although the canned
    // reply would have given an address to open.
    EXPECT_EQ(session->calls, 0);
    EXPECT_TRUE(site.requests_to("/api/launcher/shop/checkout").empty());
    EXPECT_TRUE(opened_urls().empty());
}

TEST_F(DoviHandlerTest, CheckoutFailures) {
    LoopbackHttp site;
    ScopedEnv site_env("VELMAR_WEBSITE_BASE", site.base());
    struct Case {
        const char* label;
        SessionToken session;
        // Kept as the raw text from the game, because parsing it is a step of the task under test.
        std::string user_id;
        Answer answer;
        std::string message;
        std::string error;  // the log line's error field, when it has one
        bool request_sent;
    };
    // The cases follow the order of the steps. The session comes first, so a bad user id is not
    // even mentioned without one. Then come the user id, which fails before any request, the
    // reply's status, and last the address. A missing or non-string address is told apart from one
    // that is not https.
    std::vector<Case> cases = {
        {"no session, even with a bad user id", SessionToken::none(), "x1", {200, "{}"}, "shop checkout: no fresh session", "", false},
        {"refresh failed", SessionToken::error("network error: boom"), "1", {200, "{}"}, "shop checkout: no fresh session", "", false},
        {"user id with a bar", SessionToken::token("a"), "4|2", {200, "{}"}, "shop checkout failed", "non-numeric userId from game", false},
        {"status 500", SessionToken::token("a"), "1", {500, "oops"}, "shop checkout failed", "server returned 500: oops", true},
        {"204", SessionToken::token("a"), "1", {204, ""}, "shop checkout failed", "checkout response missing 'checkoutUrl'", true},
        {"url is a number", SessionToken::token("a"), "1", {200, R"({"checkoutUrl":3})"}, "shop checkout failed",
         "checkout response missing 'checkoutUrl'", true},
        {"url is null", SessionToken::token("a"), "1", {200, R"({"checkoutUrl":null})"}, "shop checkout failed",
         "checkout response missing 'checkoutUrl'", true},
        {"plain http url", SessionToken::token("a"), "1", {200, R"({"checkoutUrl":"http://shop.example"})"}, "shop checkout failed",
         "checkout url is not an https address", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        session->outcome = c.session;
        site.reply_json("POST", "/api/launcher/shop/checkout", c.answer.status, c.answer.body);
        auto n = site.requests_to("/api/launcher/shop/checkout").size();
        LogCapture logs(log::Level::Info);
        // Runs the task directly, so it has ended when run_void returns and its log line can be
        // read at once.
        runner.run_void(shop_checkout_task("prod", c.user_id, handler.session_provider, handler.url_opener, handler.http));
        auto lines = logs.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0]["level"], "WARN");
        EXPECT_EQ(lines[0]["fields"]["message"], c.message);
        EXPECT_EQ(lines[0]["fields"]["target"], "dovi");
        if (!c.error.empty()) {
            EXPECT_EQ(lines[0]["fields"]["error"], c.error);
            EXPECT_EQ(lines[0]["fields"]["product_key"], "prod");
        } else {
            // A missing session is reported by the message alone, so the field must be absent and
            // not merely empty.
            EXPECT_FALSE(lines[0]["fields"].contains("error"));
        }
        EXPECT_EQ(site.requests_to("/api/launcher/shop/checkout").size(), n + (c.request_sent ? 1 : 0));
    }
    // Checked once after the loop, as no failing case may open a page.
    EXPECT_TRUE(opened_urls().empty());
}

// The product key is the game client's text, of any length a Thrift string allows: a 4 MiB key made a
// 4 MiB log line. Each line keeps a bounded excerpt, never cut inside a character; the website still
// gets the key whole.
TEST_F(DoviHandlerTest, AHugeProductKeyIsLoggedAsAnExcerptAndSentWhole) {
    LoopbackHttp site;
    ScopedEnv site_env("VELMAR_WEBSITE_BASE", site.base());
    // Places a character across the limit. The limit less one single-byte letters are followed by
    // two-byte characters, so a cut at exactly the limit would keep half of the first one. The
    // excerpt must therefore end one byte earlier, after the last P.
    std::string product = std::string(log::kLoggedTextLimit - 1, 'P');
    while (product.size() < (4u << 20)) product += "\u00e9";
    const std::string excerpt =
        std::string(log::kLoggedTextLimit - 1, 'P') + "\u2026 [cut: " + std::to_string(product.size()) + " bytes in all]";
    // The success line and the failure line both carry the product key, so both have to shorten
    // it.
    const struct {
        const char* label;
        Answer answer;
        std::string message;
    } cases[] = {
        {"opened", {200, R"({"checkoutUrl":"https://shop.example/c/1"})"}, "shop checkout url received"},
        {"failed", {500, "oops"}, "shop checkout failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        site.reply_json("POST", "/api/launcher/shop/checkout", c.answer.status, c.answer.body);
        const auto n = site.requests_to("/api/launcher/shop/checkout").size();
        LogCapture logs(log::Level::Info);
        runner.run_void(shop_checkout_task(product, "7", handler.session_provider, handler.url_opener, handler.http));
        auto lines = logs.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0]["fields"]["message"], c.message);
        // Compared whole, reported by length: a failure would print megabytes.
        const std::string logged = lines[0]["fields"]["product_key"].get<std::string>();
        EXPECT_TRUE(logged == excerpt) << "logged " << logged.size() << " bytes, " << logged.substr(logged.size() > 40 ? logged.size() - 40 : 0);
        auto seen = site.requests_to("/api/launcher/shop/checkout");
        ASSERT_EQ(seen.size(), n + 1);
        // The request body is parsed back before comparing, so escaping plays no part, and the key
        // must arrive at its full length.
        EXPECT_TRUE(nlohmann::json::parse(seen.back().body)["productKey"] == product) << "sent " << seen.back().body.size() << " bytes";
    }
}

}  // namespace
}  // namespace velmar::dovi
