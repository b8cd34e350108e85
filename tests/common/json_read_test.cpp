#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json_read.hpp"
#include "common/text.hpp"

namespace velmar {
namespace {

using namespace std::string_literals;

// The whole text must be one JSON value with only white space after it; a NUL byte ends nothing.
TEST(JsonRead, TextMustBeOneValueWithOnlyWhiteSpaceAfterIt) {
    struct Case {
        std::string text;
        bool ok;
        std::size_t nul_offset = std::string::npos;  // where the refusal points, when it is the NUL's
    } cases[] = {
        {R"({"a":1})", true},
        {"{\"a\":1} \t\r\n", true},
        {"{\"a\":1}\0"s, false, 7},
        {"{\"a\":1}\0junk"s, false, 7},
        {"{\"a\":1}\n\0{\"b\":2}"s, false, 8},
        {"\0{\"a\":1}"s, false, 0},
        {"[1,\0 2]"s, false, 3},
        {"{\"a\":1\0}"s, false, 6},
        {"{\"a\":1} x", false},
        {"{\"a\":1}{}", false},
        {"", false},
        {"\"a\0b\""s, false},  // inside a string: a control character the reader refuses itself
    };
    for (const auto& c : cases) {
        auto r = read_json(c.text);
        EXPECT_EQ(r.ok(), c.ok) << testing::PrintToString(c.text);
        auto o = read_ordered_json(c.text);
        EXPECT_EQ(o.ok(), c.ok) << testing::PrintToString(c.text);
        if (c.nul_offset != std::string::npos) {
            EXPECT_EQ(r.error.offset, c.nul_offset) << testing::PrintToString(c.text);
            EXPECT_NE(r.error.message.find("NUL"), std::string::npos) << r.error.message;
            EXPECT_NE(r.error.message.find(" at line "), std::string::npos) << r.error.message;
        }
    }
}

// The reader quotes what it read last; its description is UTF-8 all the same (it goes into JSON).
TEST(JsonRead, ErrorDescriptionIsUtf8) {
    for (std::string text : {std::string("\xff"), std::string("[\"a\", \xc3]"), std::string("{\"a\":tru\xe2\x82}")}) {
        auto r = read_json(text);
        ASSERT_FALSE(r.ok());
        EXPECT_TRUE(is_valid_utf8(r.error.message)) << r.error.message;
        EXPECT_NE(r.error.message.find("\xEF\xBF\xBD"), std::string::npos) << r.error.message;
    }
}

// Where the reader stopped is a place in the text, also when it ran out of text.
TEST(JsonRead, ErrorOffsetLiesWithinTheText) {
    for (std::string text : {std::string("{\"a\":\"open"), std::string("[1,"), std::string("{"), std::string("\"")}) {
        auto r = read_json(text);
        ASSERT_FALSE(r.ok());
        EXPECT_LE(r.error.offset, text.size()) << text;
    }
}

TEST(JsonRead, NulErrorNamesItsLineAndColumn) {
    auto r = read_json("{\n  \"a\": 1\n}\0zz"s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error.message,
              "parse error at line 3, column 2: syntax error while parsing value - invalid character NUL (U+0000); "
              "expected end of input");
}

// A reader of the error knows whether its message already names the place without reading the message:
// syntax errors (the NUL one too) do, a number too large for a double or too deep a nesting does not.
TEST(JsonRead, ErrorSaysWhetherItsMessageNamesThePlace) {
    struct Case {
        std::string text;
        bool names_place;
    } cases[] = {
        {"{\"a\":}", true},
        {"[1,", true},
        {"{\"a\":1}\0"s, true},
        {"\xff", true},
        {"[1e500]", false},
        {std::string(kJsonMaxDepth + 1, '['), false},
    };
    for (const auto& c : cases) {
        auto r = read_json(c.text);
        ASSERT_FALSE(r.ok()) << testing::PrintToString(c.text);
        EXPECT_EQ(r.error.names_place, c.names_place) << r.error.message;
        EXPECT_EQ(r.error.message.find(" at line ") != std::string::npos, c.names_place) << r.error.message;
    }
}

}  // namespace
// A plain read keeps the last of a key given twice; the noting read also names each repetition by the
// pointer of its member, through nested objects and arrays, with "~" and "/" escaped.
TEST(JsonRead, DuplicateKeysAreNotedByTheirPointer) {
    const struct {
        std::string text;
        std::vector<std::string> duplicates;
    } cases[] = {
        {R"({"a":1,"b":2})", {}},
        {R"({"a":1,"a":2,"a":3})", {"/a", "/a"}},
        {R"({"args":{"limit":1,"limit":3}})", {"/args/limit"}},
        {R"({"x":{"a":1},"y":{"a":2}})", {}},
        {R"([{"k":1},{"k":1,"k":2},[0,{"z":[],"z":{}}]])", {"/1/k", "/2/1/z"}},
        {R"({"a/b":{"m~n":1,"m~n":2}})", {"/a~1b/m~0n"}},
        {R"({"o":{"deep":{"d":1,"d":2}},"o":{}})", {"/o/deep/d", "/o"}},
    };
    for (const auto& c : cases) {
        auto noted = read_json_noting_duplicates(c.text);
        ASSERT_TRUE(noted.ok()) << c.text;
        EXPECT_EQ(noted.duplicate_keys, c.duplicates) << c.text;
        auto plain = read_json(c.text);
        ASSERT_TRUE(plain.ok());
        EXPECT_EQ(*noted.value, *plain.value) << c.text;
        EXPECT_TRUE(plain.duplicate_keys.empty());
    }
    EXPECT_EQ(read_json_noting_duplicates(R"({"a":1,"a":2})").value->at("a"), 2);
}

}  // namespace velmar
