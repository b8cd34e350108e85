/*
 * Checks that a hand-over, its arguments and working directory, survives encoding to a
 * newline-ended text and decoding back, and that unusable input is tolerated.
 */
#include <gtest/gtest.h>

#include "launcher/shell/hand_over.hpp"

namespace velmar::shell {
namespace {

TEST(HandOver, ReadsBackWhatIsSentAndNothingElse) {
    const HandOver sent{{"--a", "b c", ""}, "/home/p"};
    const std::string line = encode_hand_over(sent);
    ASSERT_TRUE(line.ends_with("\n"));
    EXPECT_EQ(decode_hand_over(std::string_view(line).substr(0, line.size() - 1)), sent);
    // Bytes that are not UTF-8 travel as U+FFFD.
    EXPECT_EQ(decode_hand_over(encode_hand_over({{"x\xff"}, "/\xfe"})), (HandOver{{"x\xEF\xBF\xBD"}, "/\xEF\xBF\xBD"}));

    // Unusable text or fields decode to empty values, not an error, and non-string arguments are
    // dropped one by one: "a", 1, null, "b" becomes "a", "b".
    const std::pair<const char*, HandOver> cases[] = {
        {"", {}},
        {"not json", {}},
        {"[1,2]", {}},
        {R"({"args":"one","cwd":5})", {}},
        {R"({"args":["a",1,null,"b"],"cwd":"/w"})", {{"a", "b"}, "/w"}},
        {R"({"cwd":"/w"} trailing)", {}},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(decode_hand_over(text), want) << text;
}

}  // namespace
}  // namespace velmar::shell
