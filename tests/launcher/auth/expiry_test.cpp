#include <gtest/gtest.h>

#include "launcher/auth/expiry.hpp"

namespace velmar::auth {
namespace {

constexpr std::int64_t kNoonThirty = 1748781000;  // 2025-06-01T12:30:00Z

struct Case {
    const char* text;
    std::optional<std::int64_t> instant;
};

class Iso8601 : public ::testing::TestWithParam<Case> {};

TEST_P(Iso8601, ParsesToTheInstant) {
    const auto& c = GetParam();
    EXPECT_EQ(parse_iso8601_instant(c.text), c.instant) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Iso8601,
    ::testing::Values(
        // RFC 3339, the common case; the offset applies and fractions are dropped.
        Case{"2025-06-01T12:30:00Z", kNoonThirty}, Case{"2025-06-01T14:30:00+02:00", kNoonThirty},
        Case{"2025-06-01T12:30:00.999Z", kNoonThirty}, Case{"2025-06-01T14:30:00.250+02:00", kNoonThirty},
        Case{"2025-06-01T12:30:00,5Z", kNoonThirty}, Case{"2025-06-01T07:00:00-05:30", kNoonThirty},
        Case{"2025-06-01T14:30:00+02", kNoonThirty},
        // Basic form, reduced time precision, fractions of hours and minutes.
        Case{"20250601T123000Z", kNoonThirty}, Case{"20250601T1430+0200", kNoonThirty},
        Case{"2025-06-01T12:30Z", kNoonThirty}, Case{"2025-06-01T12.5Z", kNoonThirty},
        Case{"2025-06-01T12:29.5Z", kNoonThirty - 30}, Case{"2025-06-01T12Z", kNoonThirty - 1800},
        // Week and ordinal dates: 2025-06-01 is a Sunday of week 22 and day 152.
        Case{"2025-W22-7T12:30:00Z", kNoonThirty}, Case{"2025W227T123000Z", kNoonThirty},
        Case{"2025-152T12:30:00Z", kNoonThirty}, Case{"2025152T123000Z", kNoonThirty},
        Case{"+002025-06-01T12:30:00Z", kNoonThirty}, Case{"1970-01-01T00:00:00Z", 0},
        Case{"1969-12-31T23:59:59Z", -1},
        // Leap seconds only at 23:59:60 UTC on a month's last day.
        Case{"2016-12-31T23:59:60Z", 1483228799}, Case{"2017-01-01T01:59:60+02:00", 1483228799},
        Case{"2016-12-30T23:59:60Z", std::nullopt}, Case{"2016-12-31T22:59:60Z", std::nullopt},
        // Refused.
        Case{"", std::nullopt}, Case{"2025-06-01", std::nullopt}, Case{"2025-06-01T12:30:00", std::nullopt},
        Case{"2025-06-01 12:30:00Z", std::nullopt}, Case{"2025-06-01t12:30:00Z", std::nullopt},
        Case{"2025-06-01T12:30:00z", std::nullopt}, Case{"20250601T12:30:00Z", std::nullopt},
        Case{"2025-06-01T123000Z", std::nullopt}, Case{"2025-02-29T00:00:00Z", std::nullopt},
        Case{"2025-06-01T24:00:00Z", std::nullopt}, Case{"2025-06-01T12:60:00Z", std::nullopt},
        Case{"2025-W53-1T00:00:00Z", std::nullopt}, Case{"2025-366T00:00:00Z", std::nullopt},
        Case{"2025-06-01T12:30:00+2:00", std::nullopt}, Case{"2025-06-01T12:30:00Zjunk", std::nullopt},
        Case{"tomorrow", std::nullopt}));

TEST(ExpiryFromText, FallsBackToOneHourFromNow) {
    for (const char* text : {"", "2025-06-01", "2025-06-01T12:30:00", "2025-06-01 12:30:00Z"}) {
        const auto before = static_cast<std::int64_t>(unix_now());
        const auto e = expiry_from_text(text);
        const auto after = static_cast<std::int64_t>(unix_now());
        EXPECT_GE(e, before + 3600) << text;
        EXPECT_LE(e, after + 3600) << text;
    }
    // A past instant is kept as it is.
    EXPECT_EQ(expiry_from_text("2025-06-01T12:30:00Z"), kNoonThirty);
}

}  // namespace
}  // namespace velmar::auth
