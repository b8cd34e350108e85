// The content-security policy: the configured text, and the policy each served page carries in its head.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "launcher/config/context.hpp"
#include "tests/launcher/config/csp_hash.hpp"

namespace velmar::config {
namespace {

namespace fs = std::filesystem;

// Copies the bytes one for one with no decoding, so zero bytes and line breaks survive and the
// searches below run on just what would be sent.
std::string text_of(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

using test::sha256_source;

// Finds the first directive whose name matches exactly, or null when there is none. The pointer
// leads into the vector passed in, so it is good only while that vector lives. Callers that pass a
// temporary policy must read or copy the sources within the same statement, and they dereference
// the result unchecked, so they ask for names the policy is expected to hold.
const PolicyDirective* directive(const std::vector<PolicyDirective>& p, std::string_view name) {
    for (const auto& d : p)
        if (d.name == name) return &d;
    return nullptr;
}

// The policy in the page's meta element, which must be the first element of head.
std::string meta_policy(const std::string& html) {
    // Nothing may stand between the head tag and the meta tag, not even white space. A policy
    // placed after another element of head therefore does not match, and the caller gets an empty
    // string to compare with. The capture runs up to the next double quote, which works because
    // policy sources are quoted with single quotes.
    static const std::regex first_in_head(
        R"re(<head[^>]*><meta http-equiv="Content-Security-Policy" content="([^"]*)">)re", std::regex::icase);
    std::smatch m;
    if (!std::regex_search(html, m, first_in_head)) return {};
    return m[1];
}

// The order matters as well as the set of names, since formatting writes the directives back in
// the order they were parsed.
TEST(Policy, ConfiguredTextHasSevenDirectivesInOrder) {
    // The length pins the whole constant, so an edit to the image, media, style or font sources,
    // which are not spelled out below, shows up here too.
    EXPECT_EQ(kContentSecurityPolicy.size(), 368u);
    const auto p = parse_policy(kContentSecurityPolicy);
    std::vector<std::string> names;
    for (const auto& d : p) names.push_back(d.name);
    EXPECT_EQ(names, (std::vector<std::string>{"default-src", "img-src", "media-src", "style-src", "script-src",
                                               "connect-src", "font-src"}));
    EXPECT_EQ(directive(p, "script-src")->sources, std::vector<std::string>{"'self'"});
    EXPECT_EQ(directive(p, "connect-src")->sources,
              (std::vector<std::string>{"'self'", "ipc:", "http://ipc.localhost", "http://localhost:3000",
                                        "http://localhost", "http://127.0.0.1"}));
    // Parsing and formatting must give back the same text to the byte. Without that, a page that
    // needs no additions could not be served with the configured policy unchanged.
    EXPECT_EQ(format_policy(p), kContentSecurityPolicy);
}

TEST(Policy, ServedPageGetsHashesNoncesAndTheMetaFirstInHead) {
    // The stored page has a charset meta first in head, which the policy has to get in front of,
    // and two style elements that share one placeholder, which have to end up with different
    // nonces.
    const std::string stored = std::string("<!DOCTYPE html>\n<html lang=\"fr\"><head><meta charset=\"utf-8\">") +
                               "<style nonce=\"" + std::string(kStyleNoncePlaceholder) + "\">a{}</style>" +
                               "<style nonce=\"" + std::string(kStyleNoncePlaceholder) + "\">b{}</style>" +
                               "</head><body></body></html>";
    // These are not real digests. They show that the given sources are taken over as they stand
    // and appended after 'self' in their given order.
    const std::vector<std::string> hashes = {"'sha256-one='", "'sha256-two='"};
    const auto page = serve_page(stored, hashes, kContentSecurityPolicy);
    const std::string html = text_of(page.html);

    EXPECT_EQ(meta_policy(html), page.policy) << html;
    EXPECT_EQ(html.find(kStyleNoncePlaceholder), std::string::npos);
    const auto p = parse_policy(page.policy);
    EXPECT_EQ(directive(p, "script-src")->sources,
              (std::vector<std::string>{"'self'", "'sha256-one='", "'sha256-two='"}));

    // Each style element got its own nonce, and style-src admits exactly those.
    std::set<std::string> in_page;
    const std::regex nonce_attr(R"re(<style nonce="(\d+)">)re");
    for (auto it = std::sregex_iterator(html.begin(), html.end(), nonce_attr); it != std::sregex_iterator(); ++it)
        in_page.insert((*it)[1]);
    // The nonces are gathered in a set, so two style elements sharing one nonce would leave a
    // single entry and fail here.
    ASSERT_EQ(in_page.size(), 2u) << html;
    std::set<std::string> in_policy;
    // Cuts the bare number out of the quoted source. For "'nonce-12'", ten characters long, it
    // skips the seven of "'nonce-" and takes 10 - 8 = 2 characters, leaving "12" without the
    // closing quote.
    for (const auto& s : directive(p, "style-src")->sources)
        if (s.rfind("'nonce-", 0) == 0) in_policy.insert(s.substr(7, s.size() - 8));
    EXPECT_EQ(in_page, in_policy);
    // Hashes belong to script-src and nonces to style-src, so the other five directives must come
    // out as configured.
    for (const char* other : {"default-src", "img-src", "media-src", "connect-src", "font-src"})
        EXPECT_EQ(directive(p, other)->sources, directive(parse_policy(kContentSecurityPolicy), other)->sources);

    const auto again = serve_page(stored, hashes, kContentSecurityPolicy);
    EXPECT_NE(again.policy, page.policy);  // fresh nonces on every serve
}

// With no hashes and no style element there is nothing to insert, and the policy must equal the
// configured text exactly, while the meta element is still written.
TEST(Policy, NothingToAddLeavesThePolicyAsConfigured) {
    const auto page = serve_page("<html><head></head><body></body></html>", {}, kContentSecurityPolicy);
    EXPECT_EQ(page.policy, kContentSecurityPolicy);
    EXPECT_EQ(meta_policy(text_of(page.html)), kContentSecurityPolicy);
}

// The configured script-src holds 'none' and no 'self'. Adding a hash puts 'self' in front, keeps
// the existing source and appends the hash at the end. The page has no style element, so style-src
// stays untouched.
TEST(Policy, SelfGoesFirstWhenTheDirectiveLacksIt) {
    const auto page = serve_page("<html><head></head></html>", {"'sha256-x='"}, "script-src 'none'; style-src 'unsafe-inline'");
    EXPECT_EQ(page.policy, "script-src 'self' 'none' 'sha256-x='; style-src 'unsafe-inline'");
}

TEST(Policy, PagesWithoutHeadStillGetTheMetaBeforeAnyScript) {
    // Each pair is a stored page and the text its served form must start with. A missing head is
    // created after the html tag, or after the doctype when there is no html tag. An existing head
    // keeps its letter case and attributes, and a header element is not mistaken for head.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"<html><body><script>1</script></body></html>", "<html><head><meta "},
        {"<!DOCTYPE html><script>1</script>", "<!DOCTYPE html><head><meta "},
        {"<HEAD data-x=\"1\"><script>1</script>", "<HEAD data-x=\"1\"><meta "},
        {"<header></header><head><script>1</script>", "<header></header><head><meta "},
    };
    for (const auto& [stored, starts] : cases) {
        const std::string html = text_of(serve_page(stored, {"'sha256-x='"}, kContentSecurityPolicy).html);
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test.
        EXPECT_EQ(html.rfind(starts, 0), 0u) << html;
        // A policy in a meta element governs only what comes after it, so a script ahead of it
        // would run unchecked. If the policy were absent, find would give the largest size value
        // and the comparison would fail as well.
        EXPECT_LT(html.find("Content-Security-Policy"), html.find("<script>")) << html;
    }
}

// The embedded page of this build.
class EmbeddedPage : public ::testing::Test {
protected:
    // Builds a new context for each test. A fatal failure here makes the framework skip the test
    // body, which is why the bodies use ctx_ without a null check.
    void SetUp() override {
        auto ctx = generate_context(embedded_assets(), embedded_window_icon());
        ASSERT_TRUE(ctx.ok()) << ctx.error().full();
        ctx_ = std::make_unique<AppContext>(std::move(ctx).value());
    }
    std::unique_ptr<AppContext> ctx_;
};

// Compares in one direction: what is on disk when the test runs must be in the table. A stale
// build, or a file the embed step passes over, fails here; an entry without a file is left to the
// exact list in the next test.
TEST_F(EmbeddedPage, EveryFileOfThePageFolderIsEmbedded) {
    const fs::path ui = fs::path(VELMAR_SOURCE_DIR) / "launcher/ui";
    std::size_t js = 0;
    for (const auto& e : fs::recursive_directory_iterator(ui)) {
        if (!e.is_regular_file()) continue;
        // Table keys start with a slash and use forward slashes on each platform, hence the
        // generic form of the relative path.
        const std::string key = "/" + fs::relative(e.path(), ui).generic_string();
        EXPECT_TRUE(ctx_->assets->contains(key)) << key;
    }
    // Script files are counted from the table, not from the disk, and there must be one hash per
    // file, test modules included.
    for (const auto& key : ctx_->assets->keys()) {
        const auto ext = fs::path(key).extension();
        if (ext == ".js" || ext == ".mjs") ++js;
    }
    EXPECT_EQ(ctx_->assets->script_hashes().size(), js);
}

// The page is exactly these files: its modules, their test modules, the stylesheet, the font, the images
// and the background bundle with its decor.
TEST_F(EmbeddedPage, TheTableHoldsExactlyThePagesFiles) {
    // Adding or removing a page file means editing this list and, with it, the fixed counts of 13
    // hashes, 44 keys and 15 script sources in these tests.
    std::vector<std::string> want = {"/app/feed-grouping.js", "/app/feed-grouping.test.mjs", "/app/game.js",
        "/app/i18n.js", "/app/main.js", "/app/notices.js", "/app/notices.test.mjs", "/app/polling.js",
        "/app/settings.js", "/app/streams.js", "/app/streams.test.mjs", "/app/updater.js",
        "/assets/background/README.md", "/assets/background/background.css", "/assets/background/background.html",
        "/assets/background/background.js", "/assets/background/assets/decor/explosion.webp",
        "/assets/background/assets/decor/favicon-star.webp", "/assets/fonts/inter-latin.woff2",
        "/assets/logo-hero.png", "/assets/logo-mark.webp", "/index.html", "/styles/launcher.css"};
    for (const char* egg : {"23001", "23002", "23004", "23012", "23015", "23032"})
        want.push_back(std::string("/assets/background/assets/decor/eggs/") + egg + ".webp");
    for (const char* obj : {"12144", "12145", "12787", "15711", "24955", "303907", "33006", "38677", "42026", "42044",
                            "50099", "50460", "57207", "82074", "83023"})
        want.push_back(std::string("/assets/background/assets/decor/objects/") + obj + ".webp");
    std::vector<std::string> keys = ctx_->assets->keys();
    // The order of the keys does not matter, but a key listed twice would still make the sorted
    // vectors differ.
    std::sort(want.begin(), want.end());
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, want);
    // Twelve scripts under /app plus the background's own script make 13.
    EXPECT_EQ(ctx_->assets->script_hashes().size(), 13u);
}

TEST_F(EmbeddedPage, IndexIsServedWithItsHashesInTheMetaPolicy) {
    const auto r = ctx_->serve("/");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->key, "/index.html");
    EXPECT_EQ(r->mime, "text/html");
    const std::string html = text_of(r->bytes);
    ASSERT_EQ(meta_policy(html), r->policy) << html.substr(0, 400);

    // The sources are copied here, before the temporary policy that owns them is destroyed at the
    // end of the statement.
    const auto script_src = directive(parse_policy(r->policy), "script-src")->sources;
    const auto* inline_hashes = ctx_->assets->page_hashes("/index.html");
    ASSERT_TRUE(inline_hashes);
    EXPECT_EQ(script_src.size(), 1 + ctx_->assets->script_hashes().size() + inline_hashes->size());
    EXPECT_EQ(script_src.front(), "'self'");
    EXPECT_EQ(ctx_->assets->keys().size(), 44u);
    // One 'self', 13 script files and a single inline script: 1 + 13 + 1 = 15.
    EXPECT_EQ(script_src.size(), 15u);

    // Every inline script of the served page is admitted by a hash of its exact text.
    const std::regex inline_script(R"(<script(?![^>]*\ssrc=)[^>]*>([\s\S]*?)</script>)");
    std::size_t seen = 0;
    for (auto it = std::sregex_iterator(html.begin(), html.end(), inline_script); it != std::sregex_iterator(); ++it) {
        const std::string body = (*it)[1];
        if (body.empty()) continue;
        ++seen;
        // The digest is taken from the text as served, so any change made to an inline script
        // while serving, even to its white space, would leave it without a matching hash.
        EXPECT_NE(std::find(script_src.begin(), script_src.end(), sha256_source(body)), script_src.end());
    }
    // Together with the loop this rules out leftovers: a hash in the table with no inline script
    // in the page fails too.
    EXPECT_EQ(seen, inline_hashes->size());
}

TEST_F(EmbeddedPage, EveryPageLeavesNoNoncePlaceholderAndAdmitsItsStyleElements) {
    for (const auto& key : ctx_->assets->keys()) {
        if (!is_html_path(key)) continue;
        const auto r = ctx_->serve(key);
        ASSERT_TRUE(r) << key;
        // An unmatched path is answered with the index page, so the key is checked to be sure that
        // this very page is being examined.
        ASSERT_EQ(r->key, key);
        const std::string html = text_of(r->bytes);
        EXPECT_EQ(html.find(kStyleNoncePlaceholder), std::string::npos) << key;
        EXPECT_EQ(html.find(kScriptNoncePlaceholder), std::string::npos) << key;
        EXPECT_EQ(meta_policy(html), r->policy) << key;
        const auto style_src = directive(parse_policy(r->policy), "style-src")->sources;
        const std::regex style_nonce(R"re(<style nonce="(\d+)">)re");
        for (auto it = std::sregex_iterator(html.begin(), html.end(), style_nonce); it != std::sregex_iterator(); ++it)
            EXPECT_NE(std::find(style_src.begin(), style_src.end(), "'nonce-" + std::string((*it)[1]) + "'"),
                      style_src.end()) << key;
    }
}

// The table holds /app/main.js, yet the path without its extension is not completed to it: the
// answer is the index page, with a policy.
TEST_F(EmbeddedPage, AnExtensionlessAppPathEndsAtIndex) {
    const auto r = ctx_->serve("/app/main");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->key, "/index.html");
    EXPECT_FALSE(r->policy.empty());
    for (const auto& key : ctx_->assets->keys()) {
        if (is_html_path(key)) continue;
        const auto other = ctx_->serve(key);  // files other than pages go out as stored, without a policy
        ASSERT_TRUE(other) << key;
        EXPECT_EQ(other->bytes, *ctx_->assets->get(key)) << key;
        EXPECT_TRUE(other->policy.empty()) << key;
    }
}

}  // namespace
}  // namespace velmar::config
