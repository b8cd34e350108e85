#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/text.hpp"

namespace {

TEST(Utf8, ValidityIsStrict) {
    struct Case {
        const char* bytes;
        bool valid;
    };
    const Case cases[] = {
        {"plain", true},
        {"\xc2\xa2\xe2\x82\xac\xf0\x9f\x98\x80", true},  // 2, 3 and 4 bytes
        {"\xf4\x8f\xbf\xbf", true},                      // U+10FFFF
        {"\xc0\x80", false},                             // overlong NUL
        {"\xe0\x80\x80", false},                         // overlong 3-byte
        {"\xf0\x80\x80\x80", false},                     // overlong 4-byte
        {"\xed\xa0\x80", false},                         // surrogate
        {"\xf4\x90\x80\x80", false},                     // past U+10FFFF
        {"\xf5\x80\x80\x80", false},
        {"\xe2\x82", false},                             // cut short
        {"\x80", false},                                 // lone continuation
    };
    for (const auto& c : cases) EXPECT_EQ(velmar::is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

TEST(Utf8, LossyReplacesEachMaximalInvalidPrefixOnce) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"ok \xe2\x82\xac", "ok \xe2\x82\xac"},
        {"\xe2\x82" "A", "\xef\xbf\xbd" "A"},
        {"x\xf0\x9f\x98", "x\xef\xbf\xbd"},
        {"\xc0\x80", "\xef\xbf\xbd\xef\xbf\xbd"},
        {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
    };
    for (const auto& c : cases) EXPECT_EQ(velmar::utf8_lossy(c.in), c.out) << c.in;
}

TEST(Utf8, AppendEncodesEveryLength) {
    std::string out;
    for (char32_t cp : {U'$', U'\u00a2', U'\u20ac', U'\U0001f600', U'\U0010ffff'}) velmar::append_utf8(out, cp);
    EXPECT_EQ(out, "$\xc2\xa2\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf");
}

TEST(UnicodeSpace, TrimsBothEndsAndStopsAtBytesThatAreNoCharacter) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"  /a b \t\n", "/a b"},
        {"\u00a0\u3000/x\u2003", "/x"},
        {"\xc2\xa0sig\xe3\x80\x80\xe2\x80\xa8\r\n", "sig"},
        {"\u0085\u1680\u2000\u200a\u2029\u202f\u205fx\x0b\x0c", "x"},
        {" \u2028 ", ""},
        {"\n\n", ""},
        {"a b", "a b"},
        {"é", "é"},
        {"\xef\xbb\xbfx ", "\xef\xbb\xbfx"},  // the byte-order mark is no white space
        {"\u200bx", "\u200bx"},                  // nor is a zero-width space
        // Bytes that are not UTF-8 stay, and so does the white space behind them at that end.
        {" \x80 ", "\x80"},
        {"\xe2\x80 x", "\xe2\x80 x"},
        {"x \xe2\x80", "x \xe2\x80"},
        {"\xf0\xe2\x80\x80", "\xf0"},          // U+2000 after a lone lead byte
        {"\xc2\xa0\xa0", "\xa0"},              // U+00A0, then a stray continuation byte
        {"\xc0\xa0x", "\xc0\xa0x"},            // an overlong space is none
    };
    for (const auto& c : cases) EXPECT_EQ(velmar::trim_unicode_space(c.in), c.out) << c.in;
}

TEST(Hex, DecodesEitherCaseAndNamesTheFault) {
    auto ok = velmar::decode_hex("00fFa5");
    ASSERT_FALSE(ok.fault);
    EXPECT_EQ(ok.bytes, (std::vector<std::uint8_t>{0x00, 0xff, 0xa5}));
    EXPECT_FALSE(velmar::decode_hex("").fault);

    struct Case {
        const char* in;
        bool odd_length;
        std::size_t position;
    };
    const Case faults[] = {
        {"abc", true, 0},
        {"0g", false, 1},
        {"g0", false, 0},
        {"zz1", true, 0},  // the length is looked at first
        {"00 1", false, 2},
    };
    for (const auto& c : faults) {
        auto r = velmar::decode_hex(c.in);
        ASSERT_TRUE(r.fault) << c.in;
        EXPECT_EQ(r.fault->odd_length, c.odd_length) << c.in;
        if (!c.odd_length) EXPECT_EQ(r.fault->position, c.position) << c.in;
        EXPECT_TRUE(r.bytes.empty()) << c.in;
    }
}

TEST(PercentEncode, KeepsUnreservedBytesOnly) {
    EXPECT_EQ(velmar::percent_encode("aZ09-._~"), "aZ09-._~");
    EXPECT_EQ(velmar::percent_encode("a b/c"), "a%20b%2Fc");
    EXPECT_EQ(velmar::percent_encode("é+%\x01\xff"), "%C3%A9%2B%25%01%FF");
}

TEST(Html, EscapesTheFiveOrLeavesSingleQuotesInAttributes) {
    const std::string text = R"(<a href="x">'&'</a> é)";
    EXPECT_EQ(velmar::html_escape(text), "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt; é");
    EXPECT_EQ(velmar::html_escape(text, velmar::HtmlQuotes::double_only),
              "&lt;a href=&quot;x&quot;&gt;'&amp;'&lt;/a&gt; é");
}

TEST(Email, ShapeNeedsALocalPartAndADotAfterTheAt) {
    for (const char* yes : {"a@b.c", "player@mail.example", "x@y.", "a@@b.c"}) EXPECT_TRUE(velmar::looks_like_email(yes)) << yes;
    for (const char* no : {"", "@b.c", "a@b", "a@.", "a.b@c", "plain", "a@bc"}) EXPECT_FALSE(velmar::looks_like_email(no)) << no;
}

TEST(JsonText, StringsAreQuotedAndEscaped) {
    std::string out;
    velmar::append_json_string(out, std::string("a\"b\\c/\b\f\n\r\t\x01\x1f\x7f\0\xc3\xa9", 17));
    EXPECT_EQ(out, "\"a\\\"b\\\\c/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\\u0000\xc3\xa9\"");
}

TEST(JsonText, SimpleEscapesAndHexDigits) {
    const std::string letters = "\"\\/bfnrt";
    const std::string meant = "\"\\/\b\f\n\r\t";
    for (std::size_t i = 0; i < letters.size(); ++i) EXPECT_EQ(velmar::json_simple_escape(letters[i]), meant[i]);
    for (char e : {'u', 'a', '0', '\''}) EXPECT_EQ(velmar::json_simple_escape(e), -1) << e;

    EXPECT_EQ(velmar::hex_digit_value('0'), 0);
    EXPECT_EQ(velmar::hex_digit_value('9'), 9);
    EXPECT_EQ(velmar::hex_digit_value('a'), 10);
    EXPECT_EQ(velmar::hex_digit_value('F'), 15);
    for (char c : {'g', 'G', '/', ':', '@', '`', ' '}) EXPECT_EQ(velmar::hex_digit_value(c), -1) << c;
}

}  // namespace
