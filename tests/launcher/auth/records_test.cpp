/*
 * Checks how a token bundle is decoded from JSON and how a user is written back as JSON. Each body
 * first goes through a parser that also notes duplicate keys, and the decoder receives both the
 * value and those notes, because a parsed object alone no longer shows that a key came twice. A
 * table states which bodies are accepted, and separate tests compare the decoded members and the
 * exact output text.
 */
#include <gtest/gtest.h>

#include "launcher/auth/records.hpp"

namespace velmar::auth {
namespace {

// The name becomes part of the generated test's name and has to stay unique within the table.
struct DecodeCase {
    const char* name;
    const char* body;
    bool decodes;
};

// A syntax error and a refusal by the decoder both come back as an error, so the table does not
// tell them apart; the failure message prints the text.
Result<TokenBundle> decode_body(const char* body) {
    auto parsed = parse_json_noting_duplicates(body);
    if (!parsed.ok()) return std::move(parsed).error();
    return decode_token_bundle(parsed.value().value, parsed.value().duplicate_keys);
}

// A bare key and value without enclosing braces, to be spliced into a larger object.
constexpr const char* kUser = R"("user":{"id":7,"login":"nia","nickname":"Nia","role":2,"betaAccess":true})";

class TokenBundleDecoding : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(TokenBundleDecoding, AcceptsOrRefuses) {
    const auto& c = GetParam();
    auto r = decode_body(c.body);
    EXPECT_EQ(r.ok(), c.decodes) << c.body << (r.ok() ? "" : " -> " + r.error().message());
}

// Wraps a user object in an otherwise valid bundle, so that a refusal can only come from the user
// part.
std::string bundle_with(const std::string& user) {
    return R"({"accessToken":"A","refreshToken":"R","accessExpiresAt":"2025-06-01T12:30:00Z","user":)" + user + "}";
}

// The expiry "x" is no date and still decodes: the decoder keeps that text as it is and leaves its
// meaning to later code.
const std::string kExtraKey = R"({"accessToken":"A","refreshToken":"R","accessExpiresAt":"x","extra":[1,{"a":1}],)" +
                              std::string(kUser) + "}";
const std::string kNoUser = R"({"accessToken":"A","refreshToken":"R","accessExpiresAt":"x"})";
const std::string kNoNickname = bundle_with(R"({"id":1,"login":"a","role":0})");
const std::string kNoBeta = bundle_with(R"({"id":1,"login":"a","nickname":"b","role":0})");
const std::string kBetaNull = bundle_with(R"({"id":1,"login":"a","nickname":"b","role":0,"betaAccess":null})");
// 9223372036854775807 is the largest signed 64-bit value; the next body goes one above it and must
// be refused rather than wrapped.
const std::string kIdMax = bundle_with(R"({"id":9223372036854775807,"login":"a","nickname":"b","role":0})");
const std::string kIdOver = bundle_with(R"({"id":9223372036854775808,"login":"a","nickname":"b","role":0})");
// The role is the smallest signed 32-bit value, which shows that negative numbers are accepted
// down to the limit.
const std::string kIdNegative = bundle_with(R"({"id":-5,"login":"a","nickname":"b","role":-2147483648})");
const std::string kRoleOver = bundle_with(R"({"id":1,"login":"a","nickname":"b","role":2147483648})");
// A number written with a fraction is refused even though 7.0 equals a whole number; the same goes
// for the exponent form 1e3 below.
const std::string kRoleFloat = bundle_with(R"({"id":1,"login":"a","nickname":"b","role":7.0})");
const std::string kIdExponent = bundle_with(R"({"id":1e3,"login":"a","nickname":"b","role":1})");
const std::string kLoginNumber = bundle_with(R"({"id":1,"login":5,"nickname":"b","role":1})");
// Duplicates are refused only for keys the decoder uses, inside the user as well as at the top
// level. The unlisted "z" may appear twice.
const std::string kDuplicateId = bundle_with(R"({"id":1,"id":2,"login":"a","nickname":"b","role":1})");
const std::string kDuplicateToken = R"({"accessToken":"A","accessToken":"B","refreshToken":"R","accessExpiresAt":"x",)" +
                                    std::string(kUser) + "}";
const std::string kDuplicateUnlisted = R"({"accessToken":"A","refreshToken":"R","accessExpiresAt":"x","z":1,"z":2,)" +
                                       std::string(kUser) + "}";
const std::string kCaseKey = R"({"AccessToken":"A","refreshToken":"R","accessExpiresAt":"x",)" + std::string(kUser) + "}";

// The cases store pointers into the strings above, which stay valid because those strings are
// constant and live as long as the program.
INSTANTIATE_TEST_SUITE_P(
    Table, TokenBundleDecoding,
    ::testing::Values(DecodeCase{"extra key ignored", kExtraKey.c_str(), true},
                      DecodeCase{"user missing", kNoUser.c_str(), false},
                      DecodeCase{"nickname missing", kNoNickname.c_str(), false},
                      DecodeCase{"betaAccess absent", kNoBeta.c_str(), true},
                      DecodeCase{"betaAccess null", kBetaNull.c_str(), false},
                      DecodeCase{"id at int64 max", kIdMax.c_str(), true},
                      DecodeCase{"id above int64", kIdOver.c_str(), false},
                      DecodeCase{"negative id and role", kIdNegative.c_str(), true},
                      DecodeCase{"role above int32", kRoleOver.c_str(), false},
                      DecodeCase{"role with fraction", kRoleFloat.c_str(), false},
                      DecodeCase{"id with exponent", kIdExponent.c_str(), false},
                      DecodeCase{"login not text", kLoginNumber.c_str(), false},
                      DecodeCase{"listed user key twice", kDuplicateId.c_str(), false},
                      DecodeCase{"listed top key twice", kDuplicateToken.c_str(), false},
                      DecodeCase{"unlisted key twice", kDuplicateUnlisted.c_str(), true},
                      DecodeCase{"key case differs", kCaseKey.c_str(), false}),
    [](const auto& info) {
        // gtest allows only letters, digits and underscores in a test name, so "extra key ignored"
        // becomes "extra_key_ignored".
        std::string n = info.param.name;
        for (auto& c : n)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        return n;
    });

TEST(TokenBundle, DecodesEveryMember) {
    auto r = decode_body(kIdNegative.c_str());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->access_token, "A");
    EXPECT_EQ(r->refresh_token, "R");
    EXPECT_EQ(r->access_expires_at, "2025-06-01T12:30:00Z");
    EXPECT_EQ(r->user.id, -5);
    EXPECT_EQ(r->user.role, INT32_MIN);
    // The body has no betaAccess key; an absent flag reads as false, whereas an explicit null is
    // refused in the table.
    EXPECT_FALSE(r->user.beta_access);
    auto max = decode_body(kIdMax.c_str());
    ASSERT_TRUE(max.ok());
    // Exact equality shows that the id was not carried through a double, which would round it to
    // 9223372036854775808.
    EXPECT_EQ(max->user.id, INT64_MAX);
}

TEST(WebUserJson, HasTheFiveKeysInOrder) {
    WebUser u{9, "nia", "Nia", 7, false};
    // Compares the dumped text, because comparing parsed objects could miss a change in key order.
    EXPECT_EQ(web_user_to_json(u).dump(),
              R"({"id":9,"login":"nia","nickname":"Nia","role":7,"betaAccess":false})");
}

}  // namespace
}  // namespace velmar::auth
