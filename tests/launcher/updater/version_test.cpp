/*
 * Pins two separate ways of comparing versions. version_lt is lenient and gives an answer for any
 * text, while offers go through parse_semver, which refuses malformed text, and decide_offer,
 * which offers strictly newer versions only. The last test covers reading the minimum version from
 * a JSON response.
 */
#include <gtest/gtest.h>

#include "launcher/updater/document.hpp"
#include "launcher/updater/version.hpp"

using namespace velmar::updater;

// Pieces between dots are compared as numbers, so 1.9 is below 1.10, and missing or unreadable
// pieces count as 0. "v2.0.0" is therefore below "1.0.0", as its first piece is not a number. A
// suffix such as -beta does not make a version older.
TEST(VersionLt, Table) {
    struct Case {
        const char* a;
        const char* b;
        bool lt;
    } cases[] = {
        {"1.2.0", "1.2.0", false},      {"1.2", "1.2.0", false},        {"1.2.0", "1.2", false},
        {"1.2.0-beta", "1.2.0", false}, {"1.2.0", "1.2.0-rc1", false},  {"1.9", "1.10", true},
        {"1.10", "1.9", false},         {"1.2.0", "1.10.0", true},      {"v2.0.0", "1.0.0", true},
        {"1..3", "1.0.3", false},       {"", "0", false},               {"", "1", true},
        {"+1.2", "1.2", false},         {"+.1", "0.1", false},          {"1.2.3", "1.2.3.1", true},
        {"18446744073709551616", "1", true},  // beyond 64 bits counts as 0
        {"18446744073709551615", "18446744073709551614", false},
        {"1. 2", "1.1", true},  // a space makes the piece 0
    };
    for (const auto& c : cases) EXPECT_EQ(version_lt(c.a, c.b), c.lt) << c.a << " < " << c.b;
}

// Numeric prerelease parts compare by value, so rc.10 beats rc.9. Build metadata counts too:
// 1.2.0+1 is offered to 1.2.0, though SemVer precedence ranks the two equal.
TEST(SemVerOffer, Table) {
    struct Case {
        const char* offered;
        const char* running;
        bool offer;
    } cases[] = {
        {"1.2.1", "1.2.0", true},         {"1.3.0", "1.2.9", true},        {"2.0.0", "1.99.99", true},
        {"1.2.0", "1.2.0", false},        {"1.1.9", "1.2.0", false},       {"1.2.0-rc.1", "1.2.0", false},
        {"1.2.0", "1.2.0-rc.1", true},    {"1.2.0-rc.2", "1.2.0-rc.1", true}, {"1.2.0-rc.10", "1.2.0-rc.9", true},
        {"1.2.0-alpha", "1.2.0-1", true}, {"1.2.0-alpha.1", "1.2.0-alpha", true},
        {"1.2.0+build.2", "1.2.0+build.1", true}, {"1.2.0+1", "1.2.0", true}, {"1.2.0", "1.2.0+1", false},
        // Numbers by value past 64 bits too, whatever leading zeros the build metadata gives them.
        {"1.2.0+18446744073709551616", "1.2.0+0000000000000000000001", true},
        {"1.2.0+0000000000000000000001", "1.2.0+1", false},
    };
    for (const auto& c : cases) {
        UpdateDocument doc;
        doc.version = *parse_semver(c.offered);
        // Gives the document a package for the target, so that the version alone decides the
        // outcome.
        doc.everywhere = {"https://x/p", "sig"};
        TargetInfo t{c.running, "linux", "x86_64", "bin"};
        auto r = decide_offer(doc, t);
        ASSERT_TRUE(r.ok()) << r.error().full();
        EXPECT_EQ(r->has_value(), c.offer) << c.offered << " vs " << c.running;
        if (r->has_value()) { EXPECT_EQ((*r)->version, c.offered); }
    }
}

TEST(SemVerParse, RejectsMalformed) {
    for (const char* bad : {"1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-a..b", "1.2.3-01", "v1.2.3", ""})
        EXPECT_FALSE(parse_semver(bad).ok()) << bad;
    // Leading zeros are refused only in numeric prerelease parts: 0a is alphanumeric, and build
    // metadata may be 001.
    EXPECT_TRUE(parse_semver("1.2.3-0a.1+001").ok());
}

TEST(MinVersionResponse, Decoding) {
    using nlohmann::json;
    auto ok = [](const json& j) { return deserialize_min_version_response(j); };
    EXPECT_EQ(ok(json{{"minVersion", "1.3.0"}, {"other", 1}})->min_version, "1.3.0");
    // An explicit null and an absent key both mean no minimum, whereas a value of the wrong type
    // or a root that is not an object is an error.
    EXPECT_FALSE(ok(json{{"minVersion", nullptr}})->min_version.has_value());
    EXPECT_FALSE(ok(json::object())->min_version.has_value());
    for (const json& bad : {json{{"minVersion", 3}}, json(nullptr), json("1.2.0"), json(5), json(true), json::array()})
        EXPECT_FALSE(ok(bad).ok()) << bad.dump();
}
