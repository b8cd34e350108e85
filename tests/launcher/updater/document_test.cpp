/*
 * Checks how the updater reads an update description and decides what to do with it.
 * parse_update_document turns the JSON text into a document or an error; decide_offer then sets
 * the document against a TargetInfo and gives a package, nothing, or an error. The platform keys,
 * the endpoint placeholders and the built-in configuration are checked by themselves. Error
 * messages are compared as whole texts, so a change of wording in the updater has to be made here
 * too.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "launcher/updater/document.hpp"
#include "launcher/updater/updater.hpp"

using namespace velmar::updater;

namespace {
TargetInfo linux_target() { return {"1.2.0", "linux", "x86_64", std::string("bin")}; }
}  // namespace

// Each body has a single fault, so the expected text does not depend on the order of the checks.
// The entries with `platforms` have no `url` or `signature` at the top, which is allowed: there
// the fields are asked of the platform's entry, and the error names its key.
TEST(UpdateDocument, ErrorTexts) {
    struct Case {
        const char* body;
        const char* error;
    } cases[] = {
        {R"({"version":"1.3.0","signature":"s"})", "the `url` field was not set on the updater response"},
        {R"({"version":"1.3.0","url":"https://x/p"})", "the `signature` field was not set on the updater response"},
        {R"({"version":"1.3.0","url":"https://x/p","signature":"s","pub_date":"yesterday"})",
         "invalid value for `pub_date`: `yesterday` is not an RFC 3339 date-time"},
        {R"({"url":"https://x/p","signature":"s"})", "missing field `version`"},
        {R"({"version":"1.3","url":"u","signature":"s"})",
         "invalid value for `version`: invalid version `1.3`: expected MAJOR.MINOR.PATCH"},
        {R"({"version":1,"url":"u","signature":"s"})", "invalid type: a number, expected a string for `version`"},
        {R"({"version":"1.3.0","platforms":{"linux-x86_64":{"url":"u"}}})", "platform `linux-x86_64`: missing field `signature`"},
        {R"({"version":"1.3.0","platforms":{"linux-x86_64":{"signature":"s"}}})", "platform `linux-x86_64`: missing field `url`"},
        {R"({"version":"1.3.0","platforms":{"linux-x86_64":{"url":7,"signature":"s"}}})",
         "platform `linux-x86_64`: invalid type: a number, expected a string for `url`"},
        {"not json", "the update description is not valid JSON"},
        {"[1]", "invalid type: an array, expected an update description object"},
    };
    for (const auto& c : cases) {
        auto r = parse_update_document(c.body);
        ASSERT_FALSE(r.ok()) << c.body;
        EXPECT_EQ(r.error().message(), c.error) << c.body;
    }
}

// A text of the document that an error quotes is quoted short, however long the document made it: the
// error goes whole into the record, the page's event, the command's reply and a log line.
TEST(UpdateDocument, AnErrorQuotesAShortExcerptOfALongText) {
    constexpr std::size_t big = 100'000;
    const std::string zs(big, 'z'), qs(big, 'q');
    // Builds the expected excerpt: the bytes kept, then a mark giving the length of the whole text
    // in bytes, not of the part left out.
    auto cut = [](const std::string& kept, std::size_t whole) {
        return kept + "… [cut: " + std::to_string(whole) + " bytes in all]";
    };
    // Starts from a valid document and lets the given fields replace or join its own, so the field
    // under test is the only thing wrong.
    auto doc = [](nlohmann::json fields) {
        nlohmann::json d = {{"version", "1.3.0"}, {"url", "u"}, {"signature", "s"}};
        d.update(fields);
        return d.dump();
    };
    // Each quoted text is held to 256 bytes on its own, so an error that quotes two has two
    // excerpts. The prefix counts: "1.2." and 252 z make 256, out of 100,004 bytes. In the
    // identifier case the "!" is what makes it bad; the version is 6 + 100,000 + 1 = 100,007 bytes
    // long and the identifier 100,001.
    struct Case {
        const char* name;
        std::string body;
        std::string error;
    } cases[] = {
        {"pub_date", doc({{"pub_date", zs}}),
         "invalid value for `pub_date`: `" + cut(std::string(256, 'z'), big) + "` is not an RFC 3339 date-time"},
        {"version without its numbers", doc({{"version", zs}}),
         "invalid value for `version`: invalid version `" + cut(std::string(256, 'z'), big) + "`: expected MAJOR.MINOR.PATCH"},
        {"version quoted with its bad number", doc({{"version", "1.2." + zs}}),
         "invalid value for `version`: invalid version `" + cut("1.2." + std::string(252, 'z'), big + 4) + "`: bad number `" +
             cut(std::string(256, 'z'), big) + "`"},
        {"version quoted with its bad identifier", doc({{"version", "1.2.3-" + zs + "!"}}),
         "invalid value for `version`: invalid version `" + cut("1.2.3-" + std::string(250, 'z'), big + 7) +
             "`: bad identifier `" + cut(std::string(256, 'z'), big + 1) + "`"},
        {"platform key of an entry that is no object", doc({{"platforms", {{qs, 5}}}}),
         "invalid type: a number, expected an object for platform `" + cut(std::string(256, 'q'), big) + "`"},
        {"platform key of an entry with a field missing", doc({{"platforms", {{qs, {{"url", "u"}}}}}}),
         "platform `" + cut(std::string(256, 'q'), big) + "`: missing field `signature`"},
    };
    for (const auto& c : cases) {
        auto r = parse_update_document(c.body);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().message(), c.error) << c.name;
    }

    // The cut falls before a character that the limit would split: "1.2.3-a" and then two-byte characters
    // put byte 256 in the middle of one, so 255 bytes are kept.
    const std::string e_acute = "\xc3\xa9";
    std::string accents;
    for (int i = 0; i < 1000; ++i) accents += e_acute;
    auto r = parse_update_document(doc({{"version", "1.2.3-a" + accents + "!"}}));
    ASSERT_FALSE(r.ok());
    const std::string& text = r.error().message();
    // A cut in the middle of "é" would leave its first byte alone at the end of the excerpt, and
    // the message would no longer be valid UTF-8.
    EXPECT_TRUE(velmar::is_valid_utf8(text));
    std::string kept = "1.2.3-a";
    // 7 bytes of "1.2.3-a" and 124 characters of two bytes make 255; one more would end at byte
    // 257. The whole version is 7 + 2000 + 1 = 2008 bytes.
    for (int i = 0; i < 124; ++i) kept += e_acute;
    EXPECT_TRUE(text.starts_with("invalid value for `version`: invalid version `" + cut(kept, 2008) + "`: bad identifier `"))
        << text;
    // Room for two excerpts of at most 256 bytes, their marks and the wording around them, and far
    // less than the roughly 4000 bytes that both texts would take uncut.
    EXPECT_LT(text.size(), 700u);
}

TEST(UpdateDocument, PubDateMustHaveTheFullDateTimeShape) {
    // Covers missing or incomplete offsets, fields with too few digits, a point with no fraction,
    // values out of range and stray characters around the date. Lower-case "t" and "z" are refused
    // as well, which is stricter than RFC 3339 itself.
    const char* refused[] = {
        "2026-01-02T03:04:05-",      "2026-01-02T03:04:05+",       "2026-01-02T03:04:05+02",
        "2026-01-02T03:04:05+0200",  "2026-01-02T03:04:05+02:3",   "2026-01-02T03:04:05+02:30x",
        "2026-01-02T03:04:05-99:00", "2026-01-02T03:04:05+02:60",  "2026-01-02T03:04:05",
        "2026-01-02T03:04Z",         "2026-01-02T03:04:5Z",        "2026-01-02T03:04:05.Z",
        "2026-01-02t03:04:05Z",      "2026-01-02T03:04:05z",       "2026-13-02T03:04:05Z",
        "2026-01-32T03:04:05Z",      "2026-01-02T24:00:00Z",       "2026-01-02T03:60:00Z",
        "26-01-02T03:04:05Z",        "2026-1-02T03:04:05Z",        "2026-01-02 03:04:05Z",
        "",                          "2026-01-02T03:04:05Z ",      "+2026-01-02T03:04:05Z",
    };
    for (const char* date : refused) {
        // The date goes into the JSON text unescaped, so a date added to these lists must hold no
        // quote or backslash, or the body would fail as JSON instead.
        const std::string body =
            std::string(R"({"version":"1.3.0","url":"u","signature":"s","pub_date":")") + date + "\"}";
        auto r = parse_update_document(body);
        ASSERT_FALSE(r.ok()) << date;
        EXPECT_EQ(r.error().message(),
                  std::string("invalid value for `pub_date`: `") + date + "` is not an RFC 3339 date-time");
    }
    // The accepted side of the same limits: an offset up to 23:59, fractions of one to six digits,
    // the last second of a year and the 29th of February in a leap year.
    for (const char* date : {"2026-01-02T03:04:05Z", "2026-01-02T03:04:05.5-23:59", "2024-02-29T00:00:00+00:00",
                             "2026-12-31T23:59:59.123456Z"}) {
        const std::string body =
            std::string(R"({"version":"1.3.0","url":"u","signature":"s","pub_date":")") + date + "\"}";
        EXPECT_TRUE(parse_update_document(body).ok()) << date;
    }
}

// The brackets are balanced and "x" is merely a field the updater does not know, which is accepted
// elsewhere, so only the depth of 100,000 arrays can cause the refusal. It is reported in the same
// words as broken JSON.
TEST(UpdateDocument, NestingPastTheCapIsNotJson) {
    std::string deep = R"({"version":"1.3.0","url":"u","signature":"s","x":)";
    deep += std::string(100'000, '[') + std::string(100'000, ']') + "}";
    auto r = parse_update_document(deep);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "the update description is not valid JSON");
}

TEST(UpdateDocument, TopLevelPackageServesEveryPlatform) {
    auto doc = parse_update_document(
        R"({"version":"1.3.0","notes":"n","pub_date":"2026-01-02T03:04:05.123Z","url":"https://x/p","signature":"s","extra":1})");
    ASSERT_TRUE(doc.ok()) << doc.error().full();
    auto offer = decide_offer(*doc, linux_target());
    // Two layers: the result fails on an error, while an empty optional inside a good result means
    // there is no update. Both are checked before the offer is read.
    ASSERT_TRUE(offer.ok() && offer->has_value());
    EXPECT_EQ((*offer)->url, "https://x/p");
    EXPECT_EQ((*offer)->signature, "s");
    EXPECT_EQ((*offer)->notes, "n");
    EXPECT_TRUE(parse_update_document(R"({"version":"1.3.0","pub_date":"2026-01-02T03:04:05+02:00","url":"u","signature":"s"})").ok());
}

// The key with the package kind wins although the plain one is written first in the document. With
// no such entry the plain key serves, and a target without a kind has the plain key alone.
TEST(UpdateDocument, PlatformKeyWithKindWinsThenPlainKey) {
    auto both = parse_update_document(R"({"version":"1.3.0","platforms":{
        "linux-x86_64":{"url":"plain","signature":"s1"},
        "linux-x86_64-bin":{"url":"kind","signature":"s2"}}})");
    ASSERT_TRUE(both.ok());
    EXPECT_EQ(select_platform(*both, linux_target())->url, "kind");

    auto plain = parse_update_document(R"({"version":"1.3.0","platforms":{"linux-x86_64":{"url":"plain","signature":"s"}}})");
    EXPECT_EQ(select_platform(*plain, linux_target())->url, "plain");

    TargetInfo unpackaged{"1.2.0", "windows", "x86_64", std::nullopt};
    EXPECT_EQ(platform_keys(unpackaged), std::vector<std::string>{"windows-x86_64"});
    TargetInfo nsis{"1.2.0", "windows", "x86_64", std::string("nsis")};
    EXPECT_EQ(platform_keys(nsis), (std::vector<std::string>{"windows-x86_64-nsis", "windows-x86_64"}));
}

TEST(UpdateDocument, MissingPlatformFailsOnlyWhenAnUpdateIsOffered) {
    auto newer = parse_update_document(R"({"version":"1.3.0","platforms":{"darwin-aarch64":{"url":"u","signature":"s"}}})");
    auto r = decide_offer(*newer, linux_target());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "None of the fallback platforms `[\"linux-x86_64-bin\", \"linux-x86_64\"]` were found in the response "
              "`platforms` object");
    auto same = parse_update_document(R"({"version":"1.2.0","platforms":{}})");
    auto none = decide_offer(*same, linux_target());
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());
}

TEST(EndpointPlaceholders, PlainAndPercentEncoded) {
    auto t = linux_target();
    EXPECT_EQ(expand_endpoint("https://u/{{target}}/{{arch}}/{{current_version}}?k={{bundle_type}}", t),
              "https://u/linux/x86_64/1.2.0?k=bin");
    // %7B and %7D are the encoded braces; an endpoint whose braces were percent-encoded must
    // expand just as the plain one does.
    EXPECT_EQ(expand_endpoint("https://u/%7B%7Btarget%7D%7D-%7B%7Barch%7D%7D/%7B%7Bcurrent_version%7D%7D/%7B%7Bbundle_type%7D%7D", t),
              "https://u/linux-x86_64/1.2.0/bin");
    t.bundle_type.reset();
    // Without a package kind the placeholder becomes "unknown" rather than staying or vanishing,
    // and each occurrence is replaced.
    EXPECT_EQ(expand_endpoint("https://u/{{bundle_type}}/{{bundle_type}}", t), "https://u/unknown/unknown");
    EXPECT_EQ(expand_endpoint("https://velmar.gg/launcher-updates/latest.json", t),
              "https://velmar.gg/launcher-updates/latest.json");
}

// Pins what the launcher uses when nothing else is configured. The key is checked by its length
// alone, and the default target must give the same two keys as linux_target(), the one with the
// kind first.
TEST(UpdaterConfiguration, BuiltInEndpointAndKey) {
    auto c = velmar::updater::default_updater_config("1.2.0");
    EXPECT_EQ(c.endpoints, std::vector<std::string>{"https://velmar.gg/launcher-updates/latest.json"});
    EXPECT_EQ(c.pubkey.size(), 152u);
    EXPECT_EQ(platform_keys(c.target), (std::vector<std::string>{"linux-x86_64-bin", "linux-x86_64"}));
}
