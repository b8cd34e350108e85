#include <gtest/gtest.h>

#include <string>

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
