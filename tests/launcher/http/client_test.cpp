/*
 * Exercises the launcher's HTTP client against loopback servers, from building a URL to the value,
 * error text or log line that comes out. A test typically points VELMAR_WEBSITE_BASE at its server
 * with a ScopedEnv, then passes a request to EngineRig::run and inspects the finished result. The
 * variable has to be in place before the request is made, and it is process-wide state that the
 * ScopedEnv objects set for a limited scope. Failures arrive as ApiError, whose kind separates
 * transport, status and decoding problems and whose text is checked for its size bound and
 * redaction. The log tests also need their guard flushed before the log is read back.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>

#include "common/text.hpp"
#include "launcher/http/client.hpp"
#include "launcher/logging/log.hpp"
#include "launcher/http/url.hpp"
#include "tests/support/foundation_fixtures.hpp"
#include "tests/support/http_fixtures.hpp"
#include "tests/support/loopback_http.hpp"

namespace velmar::http {
namespace {

using testing::ScopedEnv;
using testing::LoopbackHttp;
using testing::EngineRig;
namespace fs = std::filesystem;

// A small record for the typed calls, decoded through the from_json beside it, which
// nlohmann::json finds by argument-dependent lookup.
struct Token {
    std::string accessToken;
};
// at() throws when the key is absent or the value is no object, and get_to throws when it is not a
// string. The decoding tests below rely on those exceptions ending up as a Json error.
void from_json(const nlohmann::json& j, Token& t) { j.at("accessToken").get_to(t.accessToken); }

// Trailing slashes of the base are dropped, however many, and one is put before a path that lacks
// it. Slashes the path brings itself stay, so "//api" remains doubled. An empty base adds nothing
// and leaves the bare path, while an empty path still gives the base a closing slash.
TEST(JoinUrl, OneSlashBetweenBaseAndPath) {
    struct Case {
        const char* base;
        const char* path;
        const char* url;
    } cases[] = {
        {"https://o.test", "/api/launcher/me", "https://o.test/api/launcher/me"},
        {"https://o.test/", "/api/launcher/me", "https://o.test/api/launcher/me"},
        {"https://o.test///", "/api/launcher/me", "https://o.test/api/launcher/me"},
        {"https://o.test", "api/launcher/me", "https://o.test/api/launcher/me"},
        {"https://o.test", "//api", "https://o.test//api"},
        {"https://o.test/", "", "https://o.test/"},
        {"", "/x", "/x"},
        {"https://o.test/sub/", "/api?x=1", "https://o.test/sub/api?x=1"},
    };
    for (const auto& c : cases) EXPECT_EQ(join_url(c.base, c.path), c.url) << c.base << " + " << c.path;
}

TEST(WebsiteBase, EnvironmentOverridesVerbatimEvenWhenEmpty) {
    EngineRig rig;
    {
        ScopedEnv env("VELMAR_WEBSITE_BASE", std::nullopt);
        EXPECT_EQ(website_base(), kDefaultWebsiteOrigin);
    }
    {
        // Spaces and the trailing slash come back untouched, as website_base does no trimming.
        ScopedEnv env("VELMAR_WEBSITE_BASE", " http://x.test/ ");
        EXPECT_EQ(website_base(), " http://x.test/ ");
    }
    {
        // A variable set to nothing differs from an unset one: the base is empty, so the request
        // URL is the bare "/api/launcher/me". With no scheme or host no request can be built, and
        // that is reported as a Network error.
        ScopedEnv env("VELMAR_WEBSITE_BASE", "");
        EXPECT_EQ(website_base(), "");
        auto r = rig.run(get_json(*rig.engine, "/api/launcher/me"));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), ApiError::Kind::Network);
        // rfind with position 0 can match at the very start alone, so comparing its result with 0
        // is a prefix test. The same idiom is used further down.
        EXPECT_EQ(r.error().display().rfind("network error: builder error", 0), 0u) << r.error().display();
    }
}

// A value that is not valid Unicode is no base: the built-in origin is used. Each case is a byte form
// that a lax check lets through or that only the strict one refuses.
TEST(WebsiteBase, ValueThatIsNotValidUnicodeFallsBackToTheOrigin) {
    const char* invalid[] = {
        "http://x.test/\xC0\xAF",          // overlong "/"
        "http://x.test/\xE0\x80\xAF",      // overlong, three bytes
        "http://x.test/\xED\xA0\x80",      // encoded surrogate U+D800
        "http://x.test/\xF4\x90\x80\x80",  // past U+10FFFF
        "http://x.test/\xFF",              // not a lead byte
        "http://x.test/\xE2\x82",          // cut short at the end
    };
    for (const char* v : invalid) {
        ScopedEnv env("VELMAR_WEBSITE_BASE", v);
        EXPECT_EQ(website_base(), kDefaultWebsiteOrigin) << v;
    }
    // The counterpart to the refused forms: a well-formed two-byte character passes through byte
    // for byte, so non-ASCII text as such is no reason to fall back.
    ScopedEnv env("VELMAR_WEBSITE_BASE", "http://x.test/caf\xC3\xA9");
    EXPECT_EQ(website_base(), "http://x.test/caf\xC3\xA9");
}

// The prefix is checked on every platform, the system and architecture part on Linux x86_64. There
// the text is compared with a literal version and with VELMAR_LAUNCHER_VERSION, so a version
// change means editing the literals in this test too.
TEST(UserAgent, NamesThisBuild) {
    EXPECT_EQ(user_agent().rfind("NerithLauncher/1.2.0 (", 0), 0u);
#if defined(__linux__) && defined(__x86_64__)
    EXPECT_EQ(user_agent(), "NerithLauncher/1.2.0 (linux x86_64)");
    EXPECT_EQ(user_agent(), std::string("NerithLauncher/") + VELMAR_LAUNCHER_VERSION + " (linux x86_64)");
#endif
}

// One server answering every reply shape the reader has to tell apart.
class ApiTest : public ::testing::Test {
protected:
    // GoogleTest runs this once per suite, not once per test. LoggedApiTest inherits it, so that
    // suite gets a server of its own through the same static pointer, which the teardown has
    // cleared by then.
    static void SetUpTestSuite() {
        // Kept-alive connections: one test checks that the shared client reuses its own.
        server_ = new LoopbackHttp(LoopbackHttp::Options{.keep_alive = true});
        server_->on("GET", "/json", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"accessToken":"abc","n":1})", "application/json");
        });
        server_->on("GET", "/nocontent", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
        server_->on("POST", "/nocontent", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
        // A 200 with no body, next to the 204 routes above: the first has to be an error for a
        // JSON reader, the second a null value.
        server_->on("GET", "/empty", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
        server_->on("GET", "/html", [](const httplib::Request&, httplib::Response& res) { res.set_content("<html>", "text/html"); });
        server_->on("GET", "/missing", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_content("not found", "text/plain");
        });
        server_->on("GET", "/wrongshape", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"other":1})", "application/json");
        });
        // Promises 100 bytes and hangs up after five.
        server_->on("GET", "/broken", [](const httplib::Request&, httplib::Response& res) {
            res.status = 500;
            res.set_content_provider(100, "text/plain", [](std::size_t, std::size_t, httplib::DataSink& sink) {
                sink.write("short", 5);
                return false;
            });
        });
        server_->on("GET", "/echo", [](const httplib::Request& req, httplib::Response& res) {
            nlohmann::json j;
            j["authorization"] = req.has_header("Authorization") ? req.get_header_value("Authorization") : "";
            j["user_agent"] = req.get_header_value("User-Agent");
            // The client's source port as the server sees it. Two requests showing the same port
            // came over the same connection.
            j["port"] = req.remote_port;
            res.set_content(j.dump(), "application/json");
        });
        server_->on("POST", "/echo", [](const httplib::Request& req, httplib::Response& res) {
            nlohmann::json j;
            // The received Authorization header is returned under the key Token reads, so a typed
            // POST can show both that the bearer was sent and that the reply was decoded.
            j["accessToken"] = req.get_header_value("Authorization");
            j["content_type"] = req.get_header_value("Content-Type");
            j["body"] = req.body;
            res.set_content(j.dump(), "application/json");
        });
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    // The base deliberately ends in a slash while the paths start with one, so these requests also
    // depend on the two being joined with a single slash.
    void SetUp() override { env_.emplace("VELMAR_WEBSITE_BASE", server_->base() + "/"); }
    void TearDown() override { env_.reset(); }

    static LoopbackHttp* server_;
    // Optional because its value needs the running server's address, known in SetUp, and because
    // reset() in TearDown ends the override before the next test.
    std::optional<ScopedEnv> env_;
    EngineRig rig;
};
LoopbackHttp* ApiTest::server_ = nullptr;

// A reply that carries a status outside success becomes a Status error even when its body fails:
// "/broken" gives up the five bytes it got and shows an empty body. "/nowhere" has no handler, so
// the server answers 404 by itself. For a 200, an empty or unparsable body is a Network error;
// "<html>" already fails at its first byte.
TEST_F(ApiTest, GetJsonReadsEveryReplyShape) {
    struct Case {
        const char* path;
        std::optional<ApiError::Kind> kind;  // none: success
        std::string text;                    // display text, or the value's dump
    } cases[] = {
        {"/json", std::nullopt, R"({"accessToken":"abc","n":1})"},
        {"/nocontent", std::nullopt, "null"},
        {"/empty", ApiError::Kind::Network, "network error: error decoding response body: empty body"},
        // The parser's message would quote the body: only the position is kept.
        {"/html", ApiError::Kind::Network, "network error: error decoding response body: invalid JSON at byte 1"},
        {"/missing", ApiError::Kind::Status, "server returned 404: not found"},
        {"/broken", ApiError::Kind::Status, "server returned 500: "},
        {"/nowhere", ApiError::Kind::Status, "server returned 404: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = rig.run(get_json(*rig.engine, c.path));
        if (!c.kind) {
            ASSERT_TRUE(r.ok()) << r.error().display();
            EXPECT_EQ(r.value().dump(), c.text);
            continue;
        }
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), *c.kind) << r.error().debug();
        EXPECT_EQ(r.error().display(), c.text);
    }
}

TEST_F(ApiTest, RecordDecodingFailuresAreInvalidJson) {
    auto ok = rig.run(post_json<Token>(*rig.engine, "/echo", nlohmann::json{{"a", 1}}, "tok"));
    ASSERT_TRUE(ok.ok()) << ok.error().display();
    EXPECT_EQ(ok->accessToken, "Bearer tok");

    // The 204 is read as a JSON null, as in the untyped case, but Token cannot be made from null.
    // A caller expecting a record therefore gets an error where a caller expecting plain JSON gets
    // a value.
    auto no_content = rig.run(post_json<Token>(*rig.engine, "/nocontent", nullptr));
    ASSERT_FALSE(no_content.ok());
    EXPECT_EQ(no_content.error().display(), "invalid JSON response");

    // Sending and decoding are done as separate steps here: the transfer is fine and the reply is
    // 200, so the failure belongs to read_json_response. Its text is fixed and does not say which
    // key was missing.
    auto reply = rig.run(api_request(*rig.engine, Method::Get, "/wrongshape").send());
    ASSERT_TRUE(reply.ok());
    auto wrong = read_json_response<Token>(reply.value());
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error().kind(), ApiError::Kind::Json);
    EXPECT_EQ(wrong.error().display(), "invalid JSON response");
}

TEST_F(ApiTest, BearerUserAgentAndJsonBody) {
    auto with = rig.run(get_json(*rig.engine, "/echo", "t0k3n"));
    ASSERT_TRUE(with.ok());
    EXPECT_EQ(with.value()["authorization"], "Bearer t0k3n");
    EXPECT_EQ(with.value()["user_agent"], user_agent());

    // Without a token argument no bearer goes out; the echo route reports a missing header as an
    // empty string.
    auto without = rig.run(get_json(*rig.engine, "/echo"));
    ASSERT_TRUE(without.ok());
    EXPECT_EQ(without.value()["authorization"], "");

    auto posted = rig.run(post_json<nlohmann::json>(*rig.engine, "/echo", nlohmann::json{{"refreshToken", "r"}}));
    ASSERT_TRUE(posted.ok());
    EXPECT_EQ(posted.value()["content_type"], "application/json");
    // The body must match to the byte, which fixes the compact form with no spaces after colons or
    // commas.
    EXPECT_EQ(posted.value()["body"], R"({"refreshToken":"r"})");
}

// The requests run one after the other, so the first connection is idle when the second request
// starts. This depends on the suite's server being started with keep_alive; otherwise the second
// request would need a new connection.
TEST_F(ApiTest, SharedClientReusesItsConnection) {
    auto a = rig.run(get_json(*rig.engine, "/echo"));
    auto b = rig.run(get_json(*rig.engine, "/echo"));
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a.value()["port"], b.value()["port"]);
}

// A website's error page copied into an error: every text made from the error (the page's, an event's,
// a log line's, the game client's) holds at most 2 KiB of it, cut on a character, and its whole length.
TEST(ApiErrorText, AStatusBodyIsKeptAsABoundedExcerpt) {
    // Repeating a piece that holds a two-byte character makes it possible for the cut to fall
    // inside one.
    std::string page = "<html><body>";
    while (page.size() < 200 * 1024) page += "<p>Bad gateway \xC3\xA9</p>";
    const auto e = ApiError::status(502, page);
    const std::string shown = e.display();
    const std::string note = "… [cut: " + std::to_string(page.size()) + " bytes in all]";
    ASSERT_EQ(shown.rfind("server returned 502: ", 0), 0u) << shown.substr(0, 80);
    ASSERT_TRUE(shown.ends_with(note)) << shown.substr(shown.size() - 80);
    // 21 is the length of "server returned 502: ". Taking off that prefix and the closing note
    // leaves just the part of the page that was kept.
    const std::string kept = shown.substr(21, shown.size() - 21 - note.size());
    EXPECT_LE(kept.size(), 2048u);
    // Stepping back from the middle of a two-byte character costs one byte, giving 2047, so 2046
    // leaves one to spare. The lower limit catches a cut that throws away far more than it has to.
    EXPECT_GE(kept.size(), 2046u);
    EXPECT_TRUE(page.starts_with(kept));
    EXPECT_TRUE(is_valid_utf8(kept));  // never cut inside a character
    EXPECT_EQ(e.excerpt(), kept + note);
    EXPECT_EQ(e.log_text(), shown);
    // debug() wraps the same excerpt in its own notation; the allowance above 2048 covers the
    // wrapping and the note, and would not cover the page.
    EXPECT_LT(e.debug().size(), 2300u);
    // A body within the bound is kept whole.
    const std::string small(2048, 'x');
    // 2048 is the bound itself and still counts as within it, so no note is added.
    EXPECT_EQ(ApiError::status(500, small).display(), "server returned 500: " + small);
    // Bytes that are no text become U+FFFD: the excerpt goes into JSON events and Thrift strings.
    EXPECT_EQ(ApiError::status(500, "bad \xFF byte").display(), "server returned 500: bad \xEF\xBF\xBD byte");
}

// Redacted when the error is made, so the page and the log get the same text.
TEST(ApiErrorText, AStatusBodyIsRedactedInTheErrorItself) {
    // Two different rules apply here: refreshToken is hidden because of its key, who because its
    // value is an e-mail address. The error field matches neither and stays readable.
    auto e = ApiError::status(401, R"({"error":"bad","refreshToken":"r-123","who":"ann@example.org"})");
    EXPECT_EQ(e.display(), R"(server returned 401: {"error":"bad","refreshToken":"***redacted***","who":"***redacted***"})");
    EXPECT_EQ(e.log_text(), e.display());
    // Here the whole sentence goes, not just the address in it. Text that opens with "@" is
    // treated word by word instead, as the tests below show.
    EXPECT_EQ(ApiError::status(400, "no account for ann@example.org").display(), "server returned 400: ***redacted***");
    EXPECT_EQ(ApiError::status(400, "plain").display(), "server returned 400: plain");
    // The detail given to a Json error is left out of its display text, while a Network error
    // shows its detail.
    EXPECT_EQ(ApiError::json("x").display(), "invalid JSON response");
    EXPECT_EQ(ApiError::network("boom").display(), "network error: boom");
    EXPECT_EQ(e.debug(), R"(Status { status: 401, body: "{\"error\":\"bad\",\"refreshToken\":\"***redacted***\",\"who\":\"***redacted***\"}" })");
    // A token endpoint's body, in whatever form, is not kept at all; an empty one stays empty.
    for (const char* body : {R"(["r-123"])", "r-123 in plain text", R"({"refreshToken":"r-123"})"})
        EXPECT_EQ(ApiError::status(500, body, BodyLog::Never).display(), "server returned 500: ***redacted***") << body;
    // The empty body shows that the mark stands for something withheld: where nothing came, none
    // is printed.
    EXPECT_EQ(ApiError::status(500, "", BodyLog::Never).display(), "server returned 500: ");
}

// A body that is not JSON (cut short, a form, a header dump) is redacted as text: the value after a key
// naming a token, a password, a secret or an authorization, and every e-mail address.
TEST(ApiErrorText, ABodyThatIsNotJsonIsRedactedAsText) {
    // The rows differ in where the hidden value ends. A quoted value runs to its closing quote,
    // skipping an escaped one, or to the end of the text if the quote is missing. An object or
    // array goes as a whole up to its matching bracket, and a bracket inside a nested string does
    // not count, as with "}" in the LEAK-2 row. A form value stops at "&", a query value at the
    // space, a header value at the line end.
    struct Case {
        const char* body;
        const char* shown;
    } cases[] = {
        {R"({"accessToken":"LEAK-0000")", R"({"accessToken":"***redacted***")"},
        {R"({"accessToken":"LEAK-0000)", R"({"accessToken":"***redacted***)"},
        {R"({"user":{"refresh_token" : "LE\"AK-1","name":"x"},)", R"({"user":{"refresh_token" : "***redacted***","name":"x"},)"},
        {R"({"session":{"AccessToken":{"v":"LEAK-2","w":[1,"}"]},"id":1)", R"({"session":{"AccessToken":***redacted***,"id":1)"},
        {R"({"grant":{"idToken":["LEAK-3",)", R"({"grant":{"idToken":***redacted***)"},
        {"password=LEAK-4&user=bob", "password=***redacted***&user=bob"},
        {"GET /cb?access_token=LEAK-5 HTTP/1.1", "GET /cb?access_token=***redacted*** HTTP/1.1"},
        {"Authorization: Bearer LEAK-6\r\nHost: x", "Authorization: ***redacted***\r\nHost: x"},
        {"client_secret = 'LEAK-7', ok", "client_secret = '***redacted***', ok"},
        {"@admin: write to ann@example.org, or bob@example.org", "@admin: write to ***redacted***, or ***redacted***"},
        {"<html>Bad gateway</html>", "<html>Bad gateway</html>"},
        {"token expired; try again", "token expired; try again"},
        {R"({"error":"invalid_token","detail":"bad")", R"({"error":"invalid_token","detail":"bad")"},
    };
    // The last three rows must come back unchanged: the word token in running text, or inside a
    // value such as "invalid_token", is not a key with a value after it.
    for (const auto& c : cases) {
        const auto e = ApiError::status(500, c.body);
        EXPECT_EQ(e.display(), std::string("server returned 500: ") + c.shown);
        // debug() is a separate rendering and is not compared in full here, so it is searched for
        // the marker instead.
        EXPECT_EQ(e.debug().find("LEAK"), std::string::npos) << e.debug();
    }
}

// Redaction comes before the cut: a secret that redaction shortens, or one the cut would split, leaves
// nothing of itself in the excerpt, however large the body.
TEST(ApiErrorText, NoPartOfASecretSurvivesTheCut) {
    // The run is longer than the part of a body that is examined, while its 40 KiB slice still
    // fits. The slice therefore leaves complete JSON, which shrinks below the bound once redacted
    // and gets no note. With the full run the closing quote is out of reach, so the body is
    // handled as text and everything after the key is hidden.
    const std::string run_of(70 * 1024, 'T');
    struct Case {
        const char* label;
        std::string body;
        std::string shown;  // the excerpt, or its start when it is cut
        bool cut;
    } cases[] = {
        {"a long token before an address, all JSON", R"({"accessToken":")" + run_of.substr(0, 40 * 1024) + R"(","who":"ann@example.org"})",
         R"({"accessToken":"***redacted***","who":"***redacted***"})", false},
        {"a token longer than what is read of the body", R"({"accessToken":")" + run_of + R"(","who":"ann@example.org"})",
         R"({"accessToken":"***redacted***)", true},
        // Opening with "@", the text as a whole does not look like an address: its words are looked at.
        {"an address where the bound falls", "@ " + std::string(2028, 'a') + " ann@example.org " + run_of,
         "@ " + std::string(2028, 'a') + " ***redacted***", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string shown = ApiError::status(500, c.body).excerpt();
        EXPECT_EQ(shown.rfind(c.shown, 0), 0u) << shown.substr(0, 200);
        // Comparing with c.cut tests both directions: the note must be there when the text was cut
        // and absent when it was not. The length in it is that of the original body, not of the
        // redacted text.
        EXPECT_EQ(shown.ends_with("… [cut: " + std::to_string(c.body.size()) + " bytes in all]"), c.cut) << shown.substr(0, 200);
        // Three letters rather than one, because the last row may rightly show two. "@ ", 2028
        // letters and a space make 2031 bytes, the redaction mark brings that to 2045 and the next
        // space to 2046, which leaves room for two of the run before 2048.
        EXPECT_EQ(shown.find("TTT"), std::string::npos);
        EXPECT_EQ(shown.find("ann@"), std::string::npos);
        EXPECT_LE(shown.size(), 2048u + 64u);
    }
}

TEST(Transport, ConnectionRefusedIsANetworkErrorNamingTheUrl) {
    EngineRig rig;
    // Nothing listens on this port, so the connection attempt is refused without any server having
    // to be set up.
    int port = testing::unused_loopback_port();
    ScopedEnv env("VELMAR_WEBSITE_BASE", "http://127.0.0.1:" + std::to_string(port));
    auto r = rig.run(get_json(*rig.engine, "/api/launcher/me"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ApiError::Kind::Network);
    // The full URL has to appear, port and path included, so the message alone tells which request
    // failed.
    EXPECT_NE(r.error().display().find("error sending request for url (http://127.0.0.1:" + std::to_string(port) +
                                       "/api/launcher/me)"),
              std::string::npos)
        << r.error().display();
}

TEST(Transport, TotalTimeoutEndsASilentReply) {
    LoopbackHttp server;
    server.on("GET", "/slow", [](const httplib::Request&, httplib::Response& res) {
        // The reply comes after 1500 ms, beyond both limits given to the client below. The second
        // request allows itself 5 seconds and succeeds through the same client, so its timeout
        // takes the place of the client's rather than being capped by it.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        res.set_content("{}", "application/json");
    });
    EngineRig rig;
    HttpClient client(*rig.engine, HttpClientOptions{user_agent(), std::chrono::milliseconds(1000), std::chrono::milliseconds(300)});
    auto r = rig.run(client.request(Method::Get, server.base() + "/slow").send());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ApiError::Kind::Network);
    // A per-request timeout replaces the client's.
    auto longer = rig.run(client.request(Method::Get, server.base() + "/slow").timeout(std::chrono::seconds(5)).send());
    EXPECT_TRUE(longer.ok());
}

// A website reply past the bound is refused as it arrives, whether its size is announced or not.
TEST(Transport, AReplyLargerThanTheBoundIsRefused) {
    // One byte over the bound is the smallest announced size that has to be refused; the route at
    // the exact bound further down is the other side of that edge.
    constexpr std::size_t big = static_cast<std::size_t>(kMaxWebsiteReplyBytes) + 1;
    LoopbackHttp server;
    server.on("GET", "/announced", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(big, ' '), "application/json");
    });
    server.on("GET", "/streamed", [](const httplib::Request&, httplib::Response& res) {
        // A chunked reply carries no Content-Length, so the client can learn the size just by
        // counting what arrives. The mutable capture keeps the running total between calls of the
        // provider, which sends 64 KiB pieces until that total reaches the limit.
        res.set_chunked_content_provider("application/json", [sent = std::size_t{0}](std::size_t, httplib::DataSink& sink) mutable {
            const std::string piece(64 << 10, ' ');
            if (sent >= big) {
                sink.done();
                return true;
            }
            sent += piece.size();
            return sink.write(piece.data(), piece.size());
        });
    });
    server.on("GET", "/at-bound", [](const httplib::Request&, httplib::Response& res) {
        std::string body(static_cast<std::size_t>(kMaxWebsiteReplyBytes), ' ');
        // A digit followed by spaces is valid JSON, since trailing whitespace is allowed. A body
        // of exactly the permitted size thus parses to 1, showing that it was accepted and read.
        body[0] = '1';
        res.set_content(body, "application/json");
    });
    EngineRig rig;
    ScopedEnv env("VELMAR_WEBSITE_BASE", server.base());
    for (const char* path : {"/announced", "/streamed"}) {
        auto r = rig.run(get_json(*rig.engine, path));
        ASSERT_FALSE(r.ok()) << path;
        EXPECT_EQ(r.error().kind(), ApiError::Kind::Network) << path;
        EXPECT_NE(r.error().display().find("larger than " + std::to_string(kMaxWebsiteReplyBytes) + " bytes"), std::string::npos)
            << r.error().display();
    }
    auto at_bound = rig.run(get_json(*rig.engine, "/at-bound"));
    ASSERT_TRUE(at_bound.ok()) << at_bound.error().display();
    EXPECT_EQ(at_bound.value(), 1);
}

// An error reply past the bound keeps its status, whether its size is announced or not: the bound cuts
// its body, so a refusal is never taken for a failed transfer. The reply holds the body up to the bound;
// the error, its excerpt and the length that came.
TEST(Transport, AnErrorReplyLargerThanTheBoundKeepsItsStatusAndIsCut) {
    std::string big(static_cast<std::size_t>(kMaxWebsiteReplyBytes) + (4u << 20), ' ');
    // A letter every 4096 bytes, running from a to z and starting over, gives the body a pattern.
    // Against plain spaces, a lost or shifted piece would go unnoticed in the prefix comparisons
    // below.
    for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + i / 4096 % 26);
    LoopbackHttp server;
    server.on("GET", R"(/announced/(\d+))", [&big](const httplib::Request& req, httplib::Response& res) {
        // The route takes the status to answer with from the path, so "/announced/401" answers 401
        // and one handler serves several codes.
        res.status = std::stoi(req.matches[1].str());
        res.set_content(big, "text/plain");
    });
    server.on("GET", R"(/streamed/(\d+))", [&big](const httplib::Request& req, httplib::Response& res) {
        res.status = std::stoi(req.matches[1].str());
        res.set_chunked_content_provider("text/plain", [&big](std::size_t offset, httplib::DataSink& sink) {
            if (offset >= big.size()) {
                sink.done();
                return true;
            }
            // The piece is limited to what remains, so the last write ends exactly at the end of
            // the buffer. The buffer is captured by reference and has to outlive the server.
            return sink.write(big.data() + offset, std::min<std::size_t>(64 << 10, big.size() - offset));
        });
    });
    EngineRig rig;
    ScopedEnv env("VELMAR_WEBSITE_BASE", server.base());
    // The figure is the bound, not the size of the body the server holds: the transfer stops
    // there, so that is all the error can count.
    const std::string note = "… [cut: " + std::to_string(kMaxWebsiteReplyBytes) + " bytes in all]";
    // The 300 comes without a Location header, so there is nowhere to go and it is treated like
    // the other error replies.
    for (const char* path : {"/announced/500", "/streamed/500", "/announced/401", "/streamed/404", "/announced/300"}) {
        SCOPED_TRACE(path);
        const int status = std::stoi(std::string(path).substr(std::string(path).rfind('/') + 1));
        auto reply = rig.run(api_request(*rig.engine, Method::Get, path).send());
        ASSERT_TRUE(reply.ok()) << reply.error().display().substr(0, 200);
        EXPECT_EQ(reply->status, status);
        EXPECT_EQ(reply->body.size(), kMaxWebsiteReplyBytes);
        // Compared inside EXPECT_TRUE so that a mismatch does not print two complete bodies into
        // the test output.
        EXPECT_TRUE(reply->body == std::string_view(big).substr(0, reply->body.size()));

        // The raw reply above keeps the body up to the bound; asking again through get_json shows
        // the error made from such a reply, which holds just an excerpt.
        auto r = rig.run(get_json(*rig.engine, path));
        ASSERT_FALSE(r.ok());
        ASSERT_EQ(r.error().kind(), ApiError::Kind::Status) << r.error().display().substr(0, 200);
        EXPECT_EQ(r.error().status_code(), status);
        const std::string& excerpt = r.error().excerpt();
        ASSERT_TRUE(excerpt.ends_with(note)) << excerpt.substr(0, 200);
        EXPECT_TRUE(big.starts_with(excerpt.substr(0, excerpt.size() - note.size())));
        EXPECT_LE(excerpt.size(), 2048u + note.size());
    }
}

// ---- redirects ----------------------------------------------------------------------------

TEST(Redirects, RulesForTheNextHop) {
    // An origin is scheme, host and port. The host is compared without regard to case and a
    // missing port counts as the scheme's default, so ":443" on https changes nothing. Going from
    // http to https is allowed but leaves the origin; going from https to http, or to a scheme
    // like ftp, is refused.
    struct Case {
        const char* from;
        const char* to;
        bool refused;
        bool same_origin;
    } cases[] = {
        {"https://a.test/x", "https://a.test/y", false, true},
        {"https://a.test/x", "https://a.test:443/y", false, true},
        {"https://a.test/x", "https://b.test/y", false, false},
        {"https://a.test/x", "https://a.test:8443/y", false, false},
        {"http://a.test/x", "https://a.test/y", false, false},
        {"https://a.test/x", "http://a.test/y", true, false},
        {"https://a.test/x", "ftp://a.test/y", true, false},
        {"https://A.test/x", "https://a.TEST/y", false, true},
    };
    for (const auto& c : cases) {
        auto step = check_redirect(c.from, c.to);
        EXPECT_EQ(step.error.has_value(), c.refused) << c.from << " -> " << c.to;
        // For a refused hop the origin flag is not compared, since there is no next request it
        // could apply to.
        if (!c.refused) { EXPECT_EQ(step.same_origin, c.same_origin) << c.from << " -> " << c.to; }
    }
}

// Two servers on the same host differ in port, which is enough to make them separate origins. Both
// landing routes report the Authorization header they received, so the test sees from the server's
// side whether the bearer travelled along.
TEST(Redirects, FollowedWithTheBearerOnlyWithinTheOrigin) {
    EngineRig rig;
    LoopbackHttp other;
    other.on("GET", "/landing", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(nlohmann::json{{"where", "other"}, {"authorization", req.get_header_value("Authorization")}}.dump(),
                        "application/json");
    });
    std::string other_origin = other.base();
    LoopbackHttp site;
    site.on("GET", "/old", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/new", 301); });
    site.on("GET", "/new", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(nlohmann::json{{"where", "new"}, {"authorization", req.get_header_value("Authorization")}}.dump(),
                        "application/json");
    });
    site.on("GET", "/away", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(other_origin + "/landing", 302); });
    // Redirects to itself without end, so the request can finish only by the client giving up.
    site.on("GET", "/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop", 302); });
    // A 303 asks for the target to be fetched with GET whatever the first method was. "/after" is
    // registered for GET alone and reports its method, so a repeated POST would not get this
    // answer.
    site.on("POST", "/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/after", 303); });
    site.on("GET", "/after", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(nlohmann::json{{"method", req.method}}.dump(), "application/json");
    });
    ScopedEnv env("VELMAR_WEBSITE_BASE", site.base());

    auto same = rig.run(get_json(*rig.engine, "/old", "secret-token"));
    ASSERT_TRUE(same.ok()) << same.error().display();
    EXPECT_EQ(same.value()["where"], "new");
    EXPECT_EQ(same.value()["authorization"], "Bearer secret-token");

    auto cross = rig.run(get_json(*rig.engine, "/away", "secret-token"));
    ASSERT_TRUE(cross.ok()) << cross.error().display();
    EXPECT_EQ(cross.value()["where"], "other");
    // get_header_value returns an empty string for a header that is absent: the hop was followed,
    // but without the token.
    EXPECT_EQ(cross.value()["authorization"], "");

    auto loop = rig.run(get_json(*rig.engine, "/loop"));
    ASSERT_FALSE(loop.ok());
    EXPECT_NE(loop.error().display().find("error following redirect"), std::string::npos) << loop.error().display();

    auto see_other = rig.run(post_json<nlohmann::json>(*rig.engine, "/moved", nlohmann::json::object()));
    ASSERT_TRUE(see_other.ok()) << see_other.error().display();
    EXPECT_EQ(see_other.value()["method"], "GET");
}

// The server chooses a redirect's target, up to libcurl's 100 KiB header limit: an error names a short
// piece of it, whichever way the hop fails.
TEST(Redirects, AnErrorNamesAShortPieceOfAHugeTarget) {
    EngineRig rig;
    LoopbackHttp site;
    // Large enough to swamp any error text, yet under the header limit, so the redirect itself is
    // still received.
    const std::string tail(60000, 'a');
    // This hop is turned down for its scheme before anything is sent to the target. The other
    // route passes that check and fails when connecting, so the two errors are produced at
    // different points.
    site.on("GET", "/to-ftp", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("ftp://b.test/" + tail, 302);
    });
    // A target that answers nothing: the port is closed once the listener is gone.
    std::string closed;
    {
        // The server is destroyed at the end of this block, while its address lives on in the
        // string declared outside.
        LoopbackHttp gone;
        closed = gone.base();
    }
    site.on("GET", "/to-closed", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(closed + "/" + tail, 302);
    });
    ScopedEnv env("VELMAR_WEBSITE_BASE", site.base());
    for (const char* path : {"/to-ftp", "/to-closed"}) {
        auto r = rig.run(get_json(*rig.engine, path));
        ASSERT_FALSE(r.ok()) << path;
        const std::string text = r.error().display();
        EXPECT_LT(text.size(), 3000u) << path << ": " << text.size();
        // The target is shortened inside the parentheses: the ellipsis comes right after the kept
        // letters and the bracket is still closed.
        EXPECT_NE(text.find("aaaa…)"), std::string::npos) << path << ": " << text.substr(0, 200);
        EXPECT_TRUE(velmar::is_valid_utf8(text)) << path;
    }
}

// ---- proxies ------------------------------------------------------------------------------

TEST(Proxy, ChosenByScheme) {
    // The fields are, in order, the proxy for https, the one for http, the one for all schemes and
    // the exclusion list. A scheme's own entry wins over the general one, the scheme is matched
    // without regard to case, and an empty result means that no proxy is used.
    ProxyConfig p{"http://hs:1", "http://h:2", "http://all:3", ""};
    EXPECT_EQ(p.proxy_for("https://x.test/"), "http://hs:1");
    EXPECT_EQ(p.proxy_for("HTTP://x.test/"), "http://h:2");
    ProxyConfig only_all{"", "", "socks5://all:3", ""};
    EXPECT_EQ(only_all.proxy_for("https://x.test/"), "socks5://all:3");
    EXPECT_EQ(only_all.proxy_for("http://x.test/"), "socks5://all:3");
    EXPECT_EQ(ProxyConfig{}.proxy_for("http://x.test/"), "");
}

TEST(Proxy, UpperCaseHttpProxyIsHonouredAndNoProxyApplies) {
    std::atomic<int> hits{0};
    LoopbackHttp proxy;
    // A plain HTTP request through a proxy names the absolute URL as its target, so the pattern
    // accepts anything rather than one path.
    proxy.on("GET", ".*", [&](const httplib::Request&, httplib::Response& res) {
        ++hits;
        res.set_content(R"({"via":"proxy"})", "application/json");
    });
    ProxyConfig from_env;
    {
        // The other variables are cleared so that proxy settings on the machine running the test
        // cannot interfere. libcurl by itself reads the http proxy from the lower-case name alone,
        // so the upper-case one has to be picked up by from_env. The result keeps its values after
        // the variables are restored.
        ScopedEnv a("http_proxy", std::nullopt), b("HTTP_PROXY", proxy.base()), c("all_proxy", std::nullopt),
            d("ALL_PROXY", std::nullopt), e("no_proxy", std::nullopt), f("NO_PROXY", "direct.test");
        from_env = ProxyConfig::from_env();
    }
    EXPECT_EQ(from_env.http_proxy, proxy.base());
    EXPECT_EQ(from_env.no_proxy, "direct.test");

    EngineRig rig;
    HttpClient client(*rig.engine, HttpClientOptions{user_agent(), std::chrono::seconds(2), std::chrono::seconds(5), 10, from_env});
    // The .test domain is reserved and does not resolve publicly, so this answer has to come from
    // the proxy, which looks after the name itself.
    auto r = rig.run(client.request(Method::Get, "http://website.test/api/x").send());
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(r.value().body, R"({"via":"proxy"})");
    EXPECT_EQ(hits.load(), 1);

    auto direct = rig.run(client.request(Method::Get, "http://direct.test/api/x").timeout(std::chrono::seconds(3)).send());
    EXPECT_FALSE(direct.ok());  // not through the proxy, and the name does not resolve
    // The count stays at 1, which is what shows that the exclusion list was applied: the failure
    // alone could have had other causes.
    EXPECT_EQ(hits.load(), 1);
}

// ---- logging of replies -------------------------------------------------------------------

class LoggedApiTest : public ApiTest {
protected:
    // Starts logging into this test's own directory and hands the guard to the caller, who has to
    // keep it while requests run and flush it before reading. The check is an EXPECT because
    // ASSERT needs a function returning void.
    log::LogGuard start(const char* filter) {
        log::LogOptions o;
        o.dir = dir_;
        o.filter = log::parse_filter(filter).value();
        o.stdout_copy = false;
        auto g = log::init_logging(std::move(o));
        EXPECT_TRUE(g.active());
        return g;
    }
    testing::TempDir tmp_;
    // Built from tmp_, so it has to stay declared after it: members are initialised in declaration
    // order.
    const fs::path dir_ = tmp_ / "log";
};

TEST_F(LoggedApiTest, DebugApiResponseLineIsRedacted) {
    {
        // Debug lines are let through for the http target alone and everything else starts at
        // info, so exactly one line is expected below.
        auto guard = start("info,velmar_launcher_lib::http=debug");
        LoopbackHttp site;
        site.on("GET", "/me", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"accessToken":"a1","user":{"login":"bob","contact":"bob@example.org"},"password":7})",
                            "application/json");
        });
        ScopedEnv env("VELMAR_WEBSITE_BASE", site.base());
        auto r = rig.run(get_json(*rig.engine, "/me"));
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r.value()["accessToken"], "a1");  // the caller's value is untouched
        guard.flush();
    }
    auto lines = testing::log_lines_in(dir_);
    ASSERT_EQ(lines.size(), 1u);
    const auto& line = lines[0];
    EXPECT_EQ(line["level"], "DEBUG");
    EXPECT_EQ(line["target"], "velmar_launcher_lib::http");
    EXPECT_EQ(line["fields"]["message"], "api response");
    // This is a field named target inside the record, separate from the line's own target checked
    // above.
    EXPECT_EQ(line["fields"]["target"], "network");
    EXPECT_EQ(line["fields"]["status"], 200);
    // The body is logged as a string holding the redacted JSON written out again, which is why its
    // keys are sorted: password now precedes user. The number 7 is replaced by the text mark as
    // well, because its key decides. The contact is hidden for its value, while login stays.
    EXPECT_EQ(line["fields"]["body"],
              R"({"accessToken":"***redacted***","password":"***redacted***","user":{"contact":"***redacted***","login":"bob"}})");
}

// A large reply is handed to its caller whole; its line holds 2 KiB of it and its length.
TEST_F(LoggedApiTest, DebugApiResponseLineIsBounded) {
    // Serialised, this is 307200 letters plus 11 characters of JSON around them, so the note in
    // the log line must say 307211 bytes.
    const nlohmann::json news = {{"news", std::string(300 * 1024, 'n')}};
    {
        auto guard = start("debug");
        LoopbackHttp site;
        site.reply_json("GET", "/news", 200, news.dump());
        ScopedEnv env("VELMAR_WEBSITE_BASE", site.base());
        auto r = rig.run(get_json(*rig.engine, "/news"));
        ASSERT_TRUE(r.ok());
        // Checked against the full value, so the bound on the log line is shown to leave the
        // caller's data alone.
        EXPECT_EQ(r.value(), news);
        guard.flush();
    }
    auto lines = testing::log_lines_in(dir_);
    ASSERT_EQ(lines.size(), 1u);
    const std::string body = lines[0]["fields"]["body"];
    EXPECT_TRUE(body.starts_with(R"({"news":"nnn)")) << body.substr(0, 80);
    EXPECT_TRUE(body.ends_with("… [cut: " + std::to_string(news.dump().size()) + " bytes in all]")) << body.substr(body.size() - 80);
    EXPECT_LE(body.size(), 2048u + 64u);
}

// The request goes to the suite's shared server through the base set in SetUp. The log must be
// entirely empty, so a successful call writes nothing at info or above.
TEST_F(LoggedApiTest, NoApiResponseLineAtInfo) {
    {
        auto guard = start("info");
        auto r = rig.run(get_json(*rig.engine, "/json"));
        ASSERT_TRUE(r.ok());
        guard.flush();
    }
    EXPECT_TRUE(testing::log_lines_in(dir_).empty());
}

TEST_F(LoggedApiTest, HealthPing) {
    // Atomic because the handler counts on a server thread while the test reads the value on its
    // own.
    std::atomic<int> pings{0};
    LoopbackHttp health;
    health.on("GET", "/ping", [&](const httplib::Request&, httplib::Response& res) {
        ++pings;
        res.status = 503;
    });
    {
        // A variable holding just whitespace switches the ping off, giving no URL at all, while an
        // unset one falls back to the built-in address.
        ScopedEnv blank("VELMAR_HEALTH_PING_URL", " \t ");
        EXPECT_EQ(health_ping_url(), std::nullopt);
    }
    {
        ScopedEnv unset("VELMAR_HEALTH_PING_URL", std::nullopt);
        EXPECT_EQ(health_ping_url(), std::string(kDefaultHealthPingUrl));
    }
    {
        auto guard = start("debug");
        // Hides the fixture's rig within this block. Declared after the guard, it is destroyed
        // first, so logging is still active while it shuts down.
        EngineRig rig;
        // The handler answers 503 and the ping still counts as sent: the status is noted in the
        // line and has no other effect here.
        rig.run(health_ping(*rig.engine, health.base() + "/ping"));
        // This cannot be turned into a request, so it fails without reaching the server and the
        // count stays at 1. The failure ends in a log line and is not passed on to the caller.
        rig.run(health_ping(*rig.engine, "not a url"));
        guard.flush();
    }
    EXPECT_EQ(pings.load(), 1);
    auto lines = testing::log_lines_in(dir_);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["fields"]["message"], "health ping sent");
    EXPECT_EQ(lines[0]["fields"]["status"], 503);
    EXPECT_EQ(lines[1]["fields"]["message"], "health ping failed (ignored)");
    EXPECT_EQ(lines[1]["fields"]["target"], "network");
    EXPECT_TRUE(lines[1]["fields"]["error"].is_string());
}

}  // namespace
}  // namespace velmar::http
