/*
 * Checks the pieces of the browser sign-in as plain function calls, with no server running. A
 * state goes into the login URL, the callback's query brings a code and a state back, and an HTML
 * page reports the outcome. The query parser is driven by a table whose rows give either the
 * decoded pair or the exact error text. Both pages must escape the text handed to them.
 */
#include <gtest/gtest.h>

#include <set>

#include "launcher/auth/login.hpp"
#include "tests/support/auth_fixtures.hpp"

namespace velmar::auth {
namespace {

TEST(LoginState, Is43UrlSafeCharactersAndFresh) {
    // A set drops repeats, so 50 entries at the end mean that no two states were equal.
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        auto s = new_login_state();
        ASSERT_EQ(s.size(), 43u);
        for (char c : s) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << s;
        seen.insert(s);
    }
    EXPECT_EQ(seen.size(), 50u);
}

TEST(LoginUrl, UsesTheBaseUnchanged) {
    const std::string state = "abc-DEF_123";
    {
        testing::ScopedEnv env("VELMAR_WEBSITE_BASE", "https://site.example");
        EXPECT_EQ(login_url(state, 51234), "https://site.example/launcher-auth?state=abc-DEF_123&port=51234");
    }
    {
        // The path is appended as is, so a base ending in a slash yields a double slash.
        testing::ScopedEnv env("VELMAR_WEBSITE_BASE", "https://site.example/");
        EXPECT_EQ(login_url(state, 7), "https://site.example//launcher-auth?state=abc-DEF_123&port=7");
    }
}

// When code is null, the state member holds the expected error text instead of a state.
struct QueryCase {
    const char* target;
    const char* code;   // nullptr: an error is expected
    const char* state;  // or the error text
};

class CallbackQueryParsing : public ::testing::TestWithParam<QueryCase> {};

TEST_P(CallbackQueryParsing, GivesCodeAndStateOrTheError) {
    const auto& c = GetParam();
    auto r = parse_callback_query(c.target);
    if (c.code) {
        ASSERT_TRUE(r.ok()) << c.target << " -> " << r.error().message();
        EXPECT_EQ(r->code, c.code);
        EXPECT_EQ(r->state, c.state);
    } else {
        ASSERT_FALSE(r.ok()) << c.target;
        EXPECT_EQ(r.error().message(), c.state);
    }
}

// Values are percent-decoded and a plus becomes a space, but keys are compared raw: %64 is "d",
// yet "co%64e" does not count as "code". Malformed escapes such as %zz stay as they are, the byte
// FF becomes U+FFFD, the last of two equal keys wins, and only the first equals sign splits a
// pair.
INSTANTIATE_TEST_SUITE_P(
    Table, CallbackQueryParsing,
    ::testing::Values(QueryCase{"/any/path?code=abc&state=V", "abc", "V"},
                      QueryCase{"/?state=%41bc&code=x", "x", "Abc"},
                      QueryCase{"/?code=a+b%2Bc&state=s", "a b+c", "s"},
                      QueryCase{"/?code=%zz&state=%4", "%zz", "%4"},
                      QueryCase{"/?code=1&code=2&state=V", "2", "V"},
                      QueryCase{"/?&&code=c&&state=s&", "c", "s"},
                      QueryCase{"/?code=c&state=s&other=1", "c", "s"},
                      QueryCase{"/?code=%FF&state=s", "\xEF\xBF\xBD", "s"},
                      QueryCase{"/?code=c=d&state=s", "c=d", "s"},
                      QueryCase{"/callback", nullptr, "missing code"},
                      QueryCase{"/?code=abc", nullptr, "missing state"},
                      QueryCase{"/?code=&state=V", nullptr, "empty code or state"},
                      QueryCase{"/?code=c&state", nullptr, "empty code or state"},
                      QueryCase{"/?Code=c&state=V", nullptr, "missing code"},
                      QueryCase{"/?co%64e=c&state=V", nullptr, "missing code"}));

TEST(Pages, CarryEscapedTextAndHtmlType) {
    // The name contains markup characters, so an unescaped insertion would fail the heading check
    // below.
    auto ok = login_success_page("<Nia>");
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.content_type, "text/html; charset=utf-8");
    EXPECT_NE(ok.body.find("<h1>Bienvenue, &lt;Nia&gt;</h1>"), std::string::npos);
    EXPECT_NE(ok.body.find("<title>Connecté à Nerith</title>"), std::string::npos);
    EXPECT_NE(ok.body.find("setTimeout(function(){ window.close(); }, 1500);"), std::string::npos);
    EXPECT_NE(ok.body.find("<div class=\"check\">✓</div>"), std::string::npos);

    auto err = login_error_page(400, "a < b");
    EXPECT_EQ(err.status, 400);
    EXPECT_EQ(err.content_type, "text/html; charset=utf-8");
    EXPECT_EQ(err.body,
              "<!doctype html><html lang=\"fr\"><meta charset=\"utf-8\"><title>Erreur</title>"
              "<body style=\"font-family:-apple-system,sans-serif;padding:2rem;background:#0b0d14;color:#f3efe2\">"
              "<h1>Connexion échouée</h1><p>a &lt; b</p></body></html>");
}

}  // namespace
}  // namespace velmar::auth
