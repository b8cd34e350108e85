// The asset pack built by the embed step: keys, stored bytes, script hashes, page rewriting and lookups.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "common/file_io.hpp"
#include "launcher/config/assets.hpp"
#include "tests/launcher/config/csp_hash.hpp"
#include "tests/support/foundation_fixtures.hpp"

namespace velmar::config {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

using test::sha256_source;

// Runs the embed script as a child process over small folders written to a temporary directory,
// loads the resulting pack through AssetTable::from_pack and checks what the table answers.
// Expected script hashes are worked out from the source text by sha256_source, not copied from the
// pack. A test writes its files first, then calls embed(), and must see exit code 0 before using
// the table, which is filled only then. The last two tests need no script: one maps extensions to
// MIME types, the other feeds hand-built broken packs to the parser.
std::string text_of(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

// Runs the embed step over a folder of page files (and generated files) and parses its pack.
struct Packed {
    // Stays -1 when the command did not end by a normal exit, for example when a signal stopped
    // it.
    int exit_code = -1;
    std::string stderr_text;
    // Left as an empty default when the script fails or its pack is refused.
    AssetTable table;
};

// The output folder lies beside the page folder, not inside it, so the pack and the error text
// never become assets themselves. Calls that share a parent folder overwrite each other's output;
// a failed run does not pick up the earlier pack, because the pack is read only after exit code 0.
Packed embed(const fs::path& ui, const fs::path& gen = {}, const std::vector<std::string>& generated = {}) {
    const fs::path out = ui.parent_path() / "out";
    fs::create_directories(out);
    // The command goes through a shell, so each path is put in single quotes: spaces are fine, but
    // a path must not contain a single quote.
    std::string cmd = "/usr/bin/python3 '" VELMAR_SOURCE_DIR "/scripts/ui-assets/embed.py' --ui-dir '" +
                      ui.string() + "' --pack '" + (out / "p.pack").string() + "'";
    if (!gen.empty()) cmd += " --generated-dir '" + gen.string() + "'";
    // Ends the options; what follows are the generated files, named relative to the generated
    // folder.
    cmd += " --";
    for (const auto& g : generated) cmd += " '" + g + "'";
    cmd += " 2>'" + (out / "err").string() + "'";
    Packed p;
    const int rc = std::system(cmd.c_str());
    // std::system returns a wait status rather than the exit code, and WEXITSTATUS has a meaning
    // only once WIFEXITED holds.
    p.exit_code = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    p.stderr_text = testing::read_file(out / "err");
    if (p.exit_code == 0) {
        const std::string pack = testing::read_file(out / "p.pack");
        auto t = AssetTable::from_pack(velmar::byte_span(pack));
        // EXPECT and not ASSERT, since a fatal assertion returns without a value and this function
        // has to return a Packed.
        EXPECT_TRUE(t.ok()) << (t.ok() ? "" : t.error().full());
        if (t) p.table = std::move(t).value();
    }
    return p;
}

TEST(AssetPack, EveryFileBecomesAKeyAndNonPagesRoundTripByteForByte) {
    TempDir dir;
    const fs::path ui = dir / "ui";
    std::string binary;
    // 7919 leaves 239 modulo 256, an odd step, so each run of 256 rounds produces every byte value
    // once (0, 239, 222 and so on). Zero bytes, CR, LF and invalid UTF-8 are therefore all in the
    // file.
    for (int i = 0; i < 5000; ++i) binary.push_back(static_cast<char>((i * 7919) % 256));
    const std::map<std::string, std::string> files = {
        {"app/main.js", "import './i18n.js';\r\nconsole.log(1);\r\n"},
        {"styles/launcher.css", "body{margin:0}\r\n"},
        {"assets/background/assets/decor/eggs/23001.webp", binary},
        {"assets/background/README.md", "notes\r\n"},
    };
    for (const auto& [rel, data] : files) testing::write_file(ui / rel, data);
    const auto p = embed(ui);
    ASSERT_EQ(p.exit_code, 0) << p.stderr_text;
    // Keys come back in byte order, not in the order of writing: README.md precedes assets because
    // upper-case letters sort before lower-case ones.
    EXPECT_EQ(p.table.keys(), (std::vector<std::string>{"/app/main.js", "/assets/background/README.md",
                                                        "/assets/background/assets/decor/eggs/23001.webp",
                                                        "/styles/launcher.css"}));
    for (const auto& [rel, data] : files) {
        const auto got = p.table.get("/" + rel);
        ASSERT_TRUE(got) << rel;
        EXPECT_EQ(text_of(*got), data) << rel;  // CR LF kept
    }
    // get() wants the exact key; it is lookup() that accepts a path without its slash.
    EXPECT_FALSE(p.table.get("app/main.js"));  // keys carry exactly one leading "/"
    EXPECT_FALSE(p.table.get("/missing.js"));
}

TEST(AssetPack, ScriptHashesAreOverLfTextInPathOrderForJsAndMjsOnly) {
    const std::string lf = "const a = 1;\nexport default a;\n";
    // One script in three line-end styles, which must all give the hash of the LF form.
    const std::vector<std::pair<std::string, std::string>> line_ends = {
        {"LF", lf},
        {"CRLF", "const a = 1;\r\nexport default a;\r\n"},
        {"CR", "const a = 1;\rexport default a;\r"},
    };
    for (const auto& [name, text] : line_ends) {
        TempDir dir;
        testing::write_file(dir / "ui/z.mjs", text);
        // Written after z.mjs but expected first in the hash list, so the order comes from the
        // path. The CSS and JSON files must add no hash.
        testing::write_file(dir / "ui/a.js", "x\r\n");
        testing::write_file(dir / "ui/style.css", "a{}\n");
        testing::write_file(dir / "ui/data.json", "{}\n");
        const auto p = embed(dir / "ui");
        ASSERT_EQ(p.exit_code, 0) << p.stderr_text;
        EXPECT_EQ(p.table.script_hashes(), (std::vector<std::string>{sha256_source("x\n"), sha256_source(lf)}))
            << name;
        EXPECT_EQ(text_of(*p.table.get("/z.mjs")), text) << name;  // stored as written, hashed as LF
    }
}

// The page is parsed and written out anew, so its text changes without changing its meaning: defer
// gains an empty value, class=x gains quotes, and the entity stays escaped. The page also names
// app/game.js, which is not in the folder, and the script still succeeds.
TEST(AssetPack, PagesAreReserializedWithStyleNoncesAndInlineScriptHashes) {
    TempDir dir;
    // The inline script as it must be hashed: the page holds it with CR LF, the hash is taken over
    // LF, and the line break and indentation right after the opening tag count too.
    const std::string inline_js = "\n  document.documentElement.style.zoom = 1;\n";
    testing::write_file(dir / "ui/index.html",
                        "<!DOCTYPE html>\r\n<html>\r\n<head>\r\n<script defer src=\"app/main.js\"></script>\r\n"
                        "<style>b { color: red }</style>\r\n</head>\r\n<body><p class=x>a &amp; b</p>\r\n<script>" +
                            std::string("\r\n  document.documentElement.style.zoom = 1;\r\n") +
                            "</script>\r\n<script src=\"app/game.js\"></script></body>\r\n</html>\r\n");
    testing::write_file(dir / "ui/assets/background/background.html",
                        "<html><head><style>x{}</style></head><body></body></html>");
    testing::write_file(dir / "ui/app/main.js", "1\n");
    const auto p = embed(dir / "ui");
    ASSERT_EQ(p.exit_code, 0) << p.stderr_text;

    const std::string page = text_of(*p.table.get("/index.html"));
    // Unlike other files, a page loses its CRs in the stored bytes as well.
    EXPECT_EQ(page.find('\r'), std::string::npos);
    EXPECT_NE(page.find("<script defer=\"\" src=\"app/main.js\"></script>"), std::string::npos) << page;
    // The pack holds the placeholder in the style tag, not a finished nonce.
    EXPECT_NE(page.find("<style nonce=\"" + std::string(kStyleNoncePlaceholder) + "\">b { color: red }</style>"),
              std::string::npos) << page;
    EXPECT_NE(page.find("<p class=\"x\">a &amp; b</p>"), std::string::npos) << page;
    ASSERT_TRUE(p.table.page_hashes("/index.html"));
    // One hash for three script tags: the two with a src have no inline text to hash.
    EXPECT_EQ(*p.table.page_hashes("/index.html"), std::vector<std::string>{sha256_source(inline_js)});

    // Three answers to keep apart: a page with inline scripts gives its hashes, a page without any
    // gives an empty list, and a file that is no page gives no list at all.
    ASSERT_TRUE(p.table.page_hashes("/assets/background/background.html"));
    EXPECT_TRUE(p.table.page_hashes("/assets/background/background.html")->empty());
    EXPECT_FALSE(p.table.page_hashes("/app/main.js"));

    // The hashes of the script files come first, then those of the page itself. The script files
    // count for each page, even for background.html, which loads none of them.
    EXPECT_EQ(p.table.hashes_for("/index.html"),
              (std::vector<std::string>{sha256_source("1\n"), sha256_source(inline_js)}));
    EXPECT_EQ(p.table.hashes_for("/assets/background/background.html"), std::vector<std::string>{sha256_source("1\n")});
    EXPECT_TRUE(p.table.hashes_for("/app/main.js").empty());
}

TEST(AssetPack, ChangingOneCharacterOfAnInlineScriptChangesItsHash) {
    std::vector<std::string> hashes;
    for (const char* body : {"window.scale = 1;", "window.scale = 2;"}) {
        TempDir dir;
        testing::write_file(dir / "ui/index.html", std::string("<html><head><script>") + body + "</script></head></html>");
        const auto p = embed(dir / "ui");
        ASSERT_EQ(p.exit_code, 0) << p.stderr_text;
        // Fatal on purpose: front() on an empty vector would be undefined behaviour.
        ASSERT_EQ(p.table.page_hashes("/index.html")->size(), 1u);
        hashes.push_back(p.table.page_hashes("/index.html")->front());
    }
    EXPECT_NE(hashes[0], hashes[1]);
}

TEST(AssetPack, GeneratedFilesJoinTheTableAndMayNotShadowPageFiles) {
    TempDir dir;
    testing::write_file(dir / "ui/index.html", "<html></html>");
    testing::write_file(dir / "gen/assets/logo-hero.png", "PNGDATA");
    testing::write_file(dir / "gen/assets/gen.js", "g\r\n");
    // Present in the generated folder but not passed to the script, so it must not turn up among
    // the keys.
    testing::write_file(dir / "gen/stale.txt", "not declared");
    const auto p = embed(dir / "ui", dir / "gen", {"assets/logo-hero.png", "assets/gen.js"});
    ASSERT_EQ(p.exit_code, 0) << p.stderr_text;
    EXPECT_EQ(p.table.keys(), (std::vector<std::string>{"/assets/gen.js", "/assets/logo-hero.png", "/index.html"}));
    EXPECT_EQ(text_of(*p.table.get("/assets/logo-hero.png")), "PNGDATA");
    // Generated scripts are hashed like page files, with CR LF turned into LF first.
    EXPECT_EQ(p.table.script_hashes(), std::vector<std::string>{sha256_source("g\n")});

    // Now both folders offer /index.html. The script has to fail rather than pick one of them.
    testing::write_file(dir / "gen/index.html", "<html></html>");
    const auto both = embed(dir / "ui", dir / "gen", {"index.html"});
    EXPECT_NE(both.exit_code, 0);
    EXPECT_NE(both.stderr_text.find("both a file of"), std::string::npos) << both.stderr_text;
    // A declared file that does not exist fails the run too, instead of being left out quietly.
    const auto missing = embed(dir / "ui", dir / "gen", {"assets/never-written.png"});
    EXPECT_NE(missing.exit_code, 0);
    EXPECT_NE(missing.stderr_text.find("missing"), std::string::npos) << missing.stderr_text;
}

TEST(AssetPack, LookupDecodesThePathAndFallsBack) {
    TempDir dir;
    testing::write_file(dir / "ui/index.html", "<html>root</html>");
    testing::write_file(dir / "ui/about.html", "<html>about</html>");
    testing::write_file(dir / "ui/docs/index.html", "<html>docs</html>");
    testing::write_file(dir / "ui/app/main.js", "main");
    testing::write_file(dir / "ui/app/a b.js", "spaced");
    const auto p = embed(dir / "ui");
    ASSERT_EQ(p.exit_code, 0) << p.stderr_text;
    // One leading slash is dropped, escapes are decoded, and a path that is no key is tried as a
    // page. So /about finds about.html and /docs finds docs/index.html, while /app/main has
    // neither and ends at the root page. A second slash, plain or as %2F, stays part of the path
    // and matches no file. A broken escape also ends at the root page instead of failing.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "/index.html"},
        {"/", "/index.html"},
        {"/app/main.js", "/app/main.js"},
        {"app/main.js", "/app/main.js"},
        {"//app/main.js", "/index.html"},
        {"/%2Fapp/main.js", "/index.html"},
        {"//", "/index.html"},
        {"/app/a%20b.js", "/app/a b.js"},
        {"/app/main%2ejs", "/app/main.js"},
        {"/about", "/about.html"},
        {"/docs", "/docs/index.html"},
        {"/app/main", "/index.html"},
        {"/no/such/file.png", "/index.html"},
        {"/bad%zzescape", "/index.html"},
    };
    for (const auto& [request, key] : cases) {
        const auto a = p.table.lookup(request);
        ASSERT_TRUE(a) << request;
        // The key names the file that answered, not the one asked for, and the MIME type follows
        // it: /docs is served as text/html.
        EXPECT_EQ(a->key, key) << request;
        EXPECT_EQ(a->bytes, *p.table.get(key)) << request;
        EXPECT_EQ(a->mime, mime_type_for(key)) << request;
    }

    // Each fallback is logged at debug level with what was asked and what answered.
    testing::LogCapture logs;
    ASSERT_TRUE(p.table.lookup("/docs"));
    ASSERT_TRUE(p.table.lookup("/app/main.js"));
    const auto fallbacks = logs.with_message("asset not found, using fallback");
    // The capture began after the loop above, so only the two lookups just made can count, and the
    // exact hit on /app/main.js logs no fallback.
    ASSERT_EQ(fallbacks.size(), 1u);
    EXPECT_EQ(fallbacks[0]["level"], "DEBUG");
    EXPECT_EQ(fallbacks[0]["fields"]["path"], "/docs");
    EXPECT_EQ(fallbacks[0]["fields"]["fallback"], "/docs/index.html");

    // Without a root index.html there is no last resort: an unknown path gives nothing, while an
    // exact key still works.
    TempDir bare;
    testing::write_file(bare / "ui/app/main.js", "main");
    const auto no_index = embed(bare / "ui");
    ASSERT_EQ(no_index.exit_code, 0) << no_index.stderr_text;
    EXPECT_FALSE(no_index.table.lookup("/app/main"));
    EXPECT_TRUE(no_index.table.lookup("/app/main.js"));
}

TEST(AssetPack, MimeTypesByExtension) {
    // Only what follows the last dot of the file name counts, in any letter case: x.test.mjs is a
    // script, and the dot in the folder dir.d gives noext no extension.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/index.html", "text/html"},          {"/app/main.js", "text/javascript"},
        {"/app/x.test.mjs", "text/javascript"}, {"/styles/launcher.css", "text/css"},
        {"/assets/logo-hero.png", "image/png"}, {"/assets/logo-mark.webp", "image/webp"},
        {"/assets/fonts/inter-latin.woff2", "font/woff2"}, {"/assets/background/README.md", "text/markdown"},
        {"/A/PAGE.HTML", "text/html"},          {"/data.json", "application/json"},
        {"/noext", "application/octet-stream"}, {"/dir.d/noext", "application/octet-stream"},
        {"/x.unknown", "application/octet-stream"},
    };
    for (const auto& [path, mime] : cases) EXPECT_EQ(mime_type_for(path), mime) << path;
}

TEST(AssetPack, MalformedPacksAreRefused) {
    auto bytes = [](std::string s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
    // Builds a pack with the right magic so that a case can break one later part: eight magic
    // bytes, the header length as four bytes with the lowest first, the JSON header, then the file
    // bytes. For "{nope" the length bytes are 5, 0, 0, 0.
    auto with_header = [&](std::string header, std::string blobs = "") {
        std::string s = "VUIPACK1";
        const auto n = static_cast<std::uint32_t>(header.size());
        for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
        return bytes(s + header + blobs);
    };
    // The header past end case passes its length, 14, because the text contains zero bytes: 8 of
    // magic, 4 of length and 2 of header, where the length field claims 255. The entry past end
    // case claims 9 bytes while 2 follow the header.
    const std::vector<std::pair<std::string, std::vector<std::uint8_t>>> cases = {
        {"empty", {}},
        {"other magic", bytes("NOTAPACK\x02\0\0\0{}")},
        {"header past end", bytes(std::string("VUIPACK1\xff\0\0\0{}", 14))},
        {"header not json", with_header("{nope")},
        {"no entries", with_header(R"({"script_hashes":[],"page_hashes":{}})")},
        {"entry past end",
         with_header(R"({"entries":[{"key":"/a","offset":0,"length":9,"size":1}],"script_hashes":[],"page_hashes":{}})", "xx")},
        {"key without slash",
         with_header(R"({"entries":[{"key":"a","offset":0,"length":1,"size":1}],"script_hashes":[],"page_hashes":{}})", "x")},
        {"hashes of a missing page", with_header(R"({"entries":[],"script_hashes":[],"page_hashes":{"/p.html":[]}})")},
    };
    for (const auto& [name, pack] : cases) {
        const auto t = AssetTable::from_pack(pack);
        ASSERT_FALSE(t.ok()) << name;
        // rfind from position 0 can match only at the start, so this is a prefix test; the reason
        // after the prefix may be reworded freely.
        EXPECT_EQ(t.error().message().rfind("asset pack: ", 0), 0u) << name << ": " << t.error().message();
    }
}

}  // namespace
}  // namespace velmar::config
