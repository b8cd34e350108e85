/*
 * Exercises the small text helpers on raw bytes: UTF-8 checking and repair, trimming, percent,
 * hex, HTML and JSON forms, the shape of an email address and counting lines and columns. The
 * tests share no state, and many run a table of inputs with expected results, printing the input
 * when one fails. The tables concentrate on the edges: sequences cut short, bytes next to an
 * accepted range, and text that must come through unchanged.
 */
#include <gtest/gtest.h>

#include <algorithm>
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
    // The refused sequences lie just outside the allowed ranges: ED A0 80 would be U+D800, the
    // first surrogate, and F4 90 80 80 would be 0x110000, one past the last code point. A lead
    // byte of F5 could only start higher still.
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
    // E2 82 could begin a valid character, so the pair gives one replacement mark. C0 can begin
    // none, and A0 may not follow ED, so there each byte gets its own. The literal is split before
    // "A" because a hex escape would otherwise swallow that letter.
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
    // Code points of 1, 2, 3, 4 and 4 bytes go into the same string, which also shows that earlier
    // text is kept.
    for (char32_t cp : {U'$', U'\u00a2', U'\u20ac', U'\U0001f600', U'\U0010ffff'}) velmar::append_utf8(out, cp);
    EXPECT_EQ(out, "$\xc2\xa2\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf");
}

TEST(UnicodeSpace, TrimsBothEndsAndStopsAtBytesThatAreNoCharacter) {
    struct Case {
        std::string in;
        std::string out;
    };
    // Trimming has to work on whole characters: the bytes 80 and A0 end several of these spaces
    // but also occur on their own, where they must stay. In the input of white space only, both
    // ends meet and nothing is left.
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

// The ASCII trim takes only the bytes it is given (by default C's white space), never U+00A0 or the like.
TEST(AsciiSpace, TrimsTheGivenBytesOnly) {
    struct Case {
        std::string in;
        std::string bytes;
        std::string out;
    };
    // In the second case the outermost bytes are not in the given set, so the spaces behind them
    // are never reached. In the third, the bytes of U+00A0 are not in the set either.
    const Case cases[] = {
        {" \t\n\v\f\rx y\r\n", std::string(velmar::kAsciiSpace), "x y"},
        {"\v x \f", " \t\r\n", "\v x \f"},
        {"\xc2\xa0x\xc2\xa0", std::string(velmar::kAsciiSpace), "\xc2\xa0x\xc2\xa0"},
        {" \t ", std::string(velmar::kAsciiSpace), ""},
    };
    for (const auto& c : cases) EXPECT_EQ(velmar::trim_ascii(c.in, c.bytes), c.out) << c.in;
    // Only the run of slashes at the end goes; those after the scheme stay.
    EXPECT_EQ(velmar::without_trailing_slashes("https://a.example///"), "https://a.example");
    EXPECT_EQ(velmar::without_trailing_slashes("///"), "");
}

// Case is ASCII only: letters past Z and UTF-8 bytes stay as they are.
TEST(AsciiCase, LowersAndComparesAsciiLettersOnly) {
    EXPECT_EQ(velmar::ascii_lower("BeTa-\xc3\x89[Z]"), "beta-\xc3\x89[z]");
    EXPECT_TRUE(velmar::ascii_iequals("Content-Length", "content-LENGTH"));
    // One text being the start of the other is not enough; the lengths must agree too.
    EXPECT_FALSE(velmar::ascii_iequals("beta", "betas"));
    EXPECT_FALSE(velmar::ascii_iequals("\xc3\x89", "\xc3\xa9"));
    EXPECT_FALSE(velmar::ascii_iequals("[", "{"));  // 0x5b and 0x7b differ by the case bit, yet are no letters
}

TEST(PercentDecode, DecodesWholeEscapesAndKeepsTheRest) {
    struct Case {
        std::string in;
        velmar::PercentPlus plus;
        std::string out;
    };
    // A "%" without two hex digits after it stays, and reading goes on behind it, so %g1%41 still
    // yields its "A". With plus meaning space, an escaped plus remains a plus, which rules out
    // replacing pluses after decoding.
    const Case cases[] = {
        {"%41%2f%2F%c3%A9", velmar::PercentPlus::as_is, "A//\xc3\xa9"},
        {"100%", velmar::PercentPlus::as_is, "100%"},
        {"%4", velmar::PercentPlus::as_is, "%4"},
        {"%g1%41", velmar::PercentPlus::as_is, "%g1A"},
        {"a+b%2B", velmar::PercentPlus::as_is, "a+b+"},
        {"a+b%2B", velmar::PercentPlus::space, "a b+"},
    };
    for (const auto& c : cases) EXPECT_EQ(velmar::percent_decode(c.in, c.plus), c.out) << c.in;
    const std::uint8_t bytes[] = {0x00, 0x0f, 0xa5, 0xff};
    // Small bytes keep their leading zero, giving two lower-case digits per byte.
    EXPECT_EQ(velmar::to_hex(bytes), "000fa5ff");
}

// A position counted on from a known one is the position counted from the start.
TEST(TextPosition, LineAndColumnAfterSomeBytes) {
    const std::string text = "ab\ncd\n\nefg";
    struct Case {
        std::size_t count, line, column;
    };
    const Case cases[] = {{0, 1, 0}, {2, 1, 2}, {3, 2, 0}, {5, 2, 2}, {6, 3, 0}, {7, 4, 0}, {10, 4, 3}, {99, 4, 3}};
    for (const auto& c : cases) {
        const auto p = velmar::position_after(text, c.count);
        EXPECT_EQ(p.line, c.line) << c.count;
        EXPECT_EQ(p.column, c.column) << c.count;
        for (std::size_t from = 0; from <= std::min(c.count, text.size()); ++from) {
            const auto q = velmar::position_after(text, c.count, velmar::position_after(text, from), from);
            EXPECT_EQ(q.line, c.line) << c.count << " from " << from;
            EXPECT_EQ(q.column, c.column) << c.count << " from " << from;
        }
    }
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
        // For an odd length the position is not compared; the 0 in the table only fills the field.
        if (!c.odd_length) { EXPECT_EQ(r.fault->position, c.position) << c.in; }
        // Bytes decoded before the fault are not handed out: "00 1" starts with a good pair and
        // still gives none.
        EXPECT_TRUE(r.bytes.empty()) << c.in;
    }
}

TEST(PercentEncode, KeepsUnreservedBytesOnly) {
    EXPECT_EQ(velmar::percent_encode("aZ09-._~"), "aZ09-._~");
    // The slash is escaped as well, so a whole path passed in one piece would lose its separators.
    EXPECT_EQ(velmar::percent_encode("a b/c"), "a%20b%2Fc");
    // Encoding goes byte by byte with upper-case digits: é becomes two escapes, and a byte that is
    // no UTF-8 is escaped like any other.
    EXPECT_EQ(velmar::percent_encode("é+%\x01\xff"), "%C3%A9%2B%25%01%FF");
}

TEST(Html, EscapesTheFiveOrLeavesSingleQuotesInAttributes) {
    const std::string text = R"(<a href="x">'&'</a> é)";
    // The ampersands that the escapes bring in must not be escaped again.
    EXPECT_EQ(velmar::html_escape(text), "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt; é");
    EXPECT_EQ(velmar::html_escape(text, velmar::HtmlQuotes::double_only),
              "&lt;a href=&quot;x&quot;&gt;'&amp;'&lt;/a&gt; é");
}

TEST(Email, ShapeNeedsALocalPartAndADotAfterTheAt) {
    // At least one character has to stand between the at sign and the dot, so "x@y." passes and
    // "a@." does not. This is a check of shape and accepts addresses that cannot exist, such as
    // one with two at signs.
    for (const char* yes : {"a@b.c", "player@mail.example", "x@y.", "a@@b.c"}) EXPECT_TRUE(velmar::looks_like_email(yes)) << yes;
    for (const char* no : {"", "@b.c", "a@b", "a@.", "a.b@c", "plain", "a@bc"}) EXPECT_FALSE(velmar::looks_like_email(no)) << no;
}

TEST(JsonText, StringsAreQuotedAndEscaped) {
    std::string out;
    // The length of 17 is given because the text holds a NUL, at which a plain literal would end.
    velmar::append_json_string(out, std::string("a\"b\\c/\b\f\n\r\t\x01\x1f\x7f\0\xc3\xa9", 17));
    EXPECT_EQ(out, "\"a\\\"b\\\\c/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\\u0000\xc3\xa9\"");
}

TEST(JsonText, SimpleEscapesAndHexDigits) {
    const std::string letters = "\"\\/bfnrt";
    const std::string meant = "\"\\/\b\f\n\r\t";
    // The two strings run in parallel: the letter at each index must give the character at the
    // same index.
    for (std::size_t i = 0; i < letters.size(); ++i) EXPECT_EQ(velmar::json_simple_escape(letters[i]), meant[i]);
    // The result -1 marks what is no simple escape. That includes "u", which needs four hex digits
    // after it and cannot be resolved from one letter.
    for (char e : {'u', 'a', '0', '\''}) EXPECT_EQ(velmar::json_simple_escape(e), -1) << e;

    EXPECT_EQ(velmar::hex_digit_value('0'), 0);
    EXPECT_EQ(velmar::hex_digit_value('9'), 9);
    EXPECT_EQ(velmar::hex_digit_value('a'), 10);
    EXPECT_EQ(velmar::hex_digit_value('F'), 15);
    // These are the direct neighbours of the three digit ranges, such as "/" before "0" and ":"
    // after "9", where a range check that is off by one would show.
    for (char c : {'g', 'G', '/', ':', '@', '`', ' '}) EXPECT_EQ(velmar::hex_digit_value(c), -1) << c;
}

}  // namespace
