/*
 * Tests decode_base64 with round trips from an encoding helper, with each byte value in a digit's
 * place, and with a table of fixed texts. A refused text is std::nullopt, which keeps it distinct
 * from a successful decode to an empty string.
 */
#include <gtest/gtest.h>

#include <sodium.h>

#include <cstdint>
#include <optional>
#include <string>

#include "common/base64.hpp"
#include "tests/support/updater_fixtures.hpp"

namespace {

using velmar::Base64Padding;
using velmar::decode_base64;

using velmar::updater_testing::base64;

TEST(Base64, ReadsBackWhatIsWrittenWithAndWithoutItsPadding) {
    // sodium_init returns 1 when the library is already initialised and -1 on failure, so zero or
    // more is success.
    ASSERT_GE(sodium_init(), 0);
    std::string bytes;
    // Lengths 0 to 39 go through each remainder modulo three, and so through texts with no, two
    // and one padding characters.
    for (int n = 0; n < 40; ++n) {
        const std::string text = base64(bytes);
        EXPECT_EQ(decode_base64(text, Base64Padding::required), bytes) << text;
        EXPECT_EQ(decode_base64(text, Base64Padding::optional), bytes) << text;
        std::string bare = text;
        while (!bare.empty() && bare.back() == '=') bare.pop_back();
        EXPECT_EQ(decode_base64(bare, Base64Padding::optional), bytes) << bare;
        // With a length divisible by three there is no padding to strip, and the bare text is then
        // valid in the required mode too.
        if (bare != text) { EXPECT_EQ(decode_base64(bare, Base64Padding::required), std::nullopt) << bare; }
        // The narrowing wraps modulo 256, which mixes high and low bytes: 200, 237, then 274
        // becomes 18.
        bytes.push_back(static_cast<char>(n * 37 + 200));
    }
}

TEST(Base64, OnlyTheAlphabetCountsAsDigits) {
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // The counter is an int because an eight-bit one would never reach 256.
    for (int b = 0; b < 256; ++b) {
        const char c = static_cast<char>(b);
        // A fourth digit completes the group, whatever its value.
        const std::string text = std::string("TWF") + c;
        // find does not look at a terminator, so byte 0 is no digit. '=' is none either, and
        // "TWF=" does fail: F is 000101, and its last two bits, left over after two bytes, are not
        // zero.
        const bool digit = alphabet.find(c) != std::string::npos;
        EXPECT_EQ(decode_base64(text, Base64Padding::optional).has_value(), digit) << "byte " << b;
        EXPECT_EQ(decode_base64(std::string("TW") + c + "u", Base64Padding::required).has_value(), digit) << "byte " << b;
    }
}

TEST(Base64, Table) {
    struct Case {
        const char* name;
        // A std::string with an explicit length can carry the NUL case, which a plain literal
        // would cut short.
        std::string text;
        Base64Padding padding;
        std::string ignore;
        std::optional<std::string> bytes;
    };
    const auto req = Base64Padding::required;
    const auto opt = Base64Padding::optional;
    // The leftover-bit cases differ from valid ones by a single digit: Q is 010000, so "TQ=="
    // gives "M" with four zero bits over, while R is 010001 and leaves a set bit.
    const Case cases[] = {
        {"empty", "", req, "", ""},
        {"one group", "TWFu", req, "", "Man"},
        {"two bytes", "TWE=", req, "", "Ma"},
        {"one byte", "TQ==", req, "", "M"},
        {"one byte unpadded", "TQ", opt, "", "M"},
        {"one byte unpadded where padding is required", "TQ", req, "", std::nullopt},
        {"padding short", "TQ=", opt, "", std::nullopt},
        {"padding long", "TQ===", opt, "", std::nullopt},
        {"padding after a whole group", "TWFu=", opt, "", std::nullopt},
        {"padding alone", "=", opt, "", std::nullopt},
        {"one digit past a group", "TWFuT", opt, "", std::nullopt},
        {"bits past the last byte", "TR==", opt, "", std::nullopt},
        {"bits past the last two bytes", "TWF=", opt, "", std::nullopt},
        {"digits after the padding", "TQ==TQ==", opt, "", std::nullopt},
        {"padding inside", "TW=u", opt, "", std::nullopt},
        {"url-safe alphabet", "-_-_", opt, "", std::nullopt},
        {"UTF-8 letter", "TW\xc3\xa9", opt, "", std::nullopt},
        {"space without ignore", "TW Fu", opt, "", std::nullopt},
        {"ignored anywhere", "\nTW F\r\nu\n", opt, " \r\n", "Man"},
        {"ignored inside the padding", "TQ= =\n", req, " \n", "M"},
        {"NUL is not ignored unless named", std::string("TWFu\0", 5), opt, " ", std::nullopt},
        {"another byte after the padding", "TQ==\t", opt, " ", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_base64(c.text, c.padding, c.ignore), c.bytes) << c.name;
}

}  // namespace
