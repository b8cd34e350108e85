#include <gtest/gtest.h>

#include <string>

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
        Case{"2016-12-31T23:59:60.5Z", 1483228799}, Case{"2015-06-30T23:59:60Z", 1435708799},
        Case{"2016-02-29T23:59:60Z", 1456790399}, Case{"2016-12-31T23:59:60+00:30", std::nullopt},
        // The basic form throughout, and a six-digit year before it.
        Case{"20250601T1430+02", kNoonThirty}, Case{"20250601T0700-0530", kNoonThirty},
        Case{"20250601T12Z", kNoonThirty - 1800}, Case{"20250601T1229,5Z", kNoonThirty - 30},
        Case{"+0020250601T123000Z", kNoonThirty},
        // Fraction digits past what a second can show change nothing.
        Case{"2025-06-01T12.999999999999999999999Z", kNoonThirty - 1800 + 3599},
        Case{"2025-06-01T12:30:00.9999999999999999999999Z", kNoonThirty},
        // A fraction of an hour or a minute is exact to the whole second, however many digits it has:
        // one second is 0.000277... of an hour and 0.01666... of a minute.
        Case{"2025-06-01T00.0002777777777777777778Z", kNoonThirty - 45000 + 1},
        Case{"2025-06-01T00.0002777777777777777777Z", kNoonThirty - 45000},
        Case{"2025-06-01T12:29.0166666666666666666667Z", kNoonThirty - 59},
        Case{"2025-06-01T12:29.0166666666666666666666Z", kNoonThirty - 60},
        Case{"2025-06-01T12:29,01666666666666666666666666666666666666666667Z", kNoonThirty - 59},
        Case{"2025-06-01T12.5000000000000000000000000000000000000001Z", kNoonThirty},
        // Years from the first to the last the forms can write, leap years included.
        Case{"0000-01-01T00:00:00Z", -62167219200}, Case{"-000001-01-01T00:00:00Z", -62198755200},
        Case{"9999-12-31T23:59:59Z", 253402300799}, Case{"+100000-02-29T00:00:00Z", 3093533078400},
        Case{"+100100-02-29T00:00:00Z", std::nullopt}, Case{"+999999-12-31T23:59:59Z", 31494784780799},
        Case{"-999999-01-01T00:00:00Z", -31619087596800},
        // Week and ordinal dates at the ends of a year: 2020 has 53 weeks, 2026's week 1 starts in 2025.
        Case{"2020-W53-5T00:00:00Z", 1609459200}, Case{"2026-W01-1T00:00:00Z", 1766966400},
        Case{"2024-366T00:00:00Z", 1735603200}, Case{"2025-W00-1T00:00:00Z", std::nullopt},
        Case{"2025-W54-1T00:00:00Z", std::nullopt}, Case{"2025-W22-0T00:00:00Z", std::nullopt},
        Case{"2025-W22-8T00:00:00Z", std::nullopt}, Case{"2025-000T00:00:00Z", std::nullopt},
        // Refused.
        Case{"", std::nullopt}, Case{"2025-06-01", std::nullopt}, Case{"2025-06-01T12:30:00", std::nullopt},
        Case{"2025-06-01 12:30:00Z", std::nullopt}, Case{"2025-06-01t12:30:00Z", std::nullopt},
        Case{"2025-06-01T12:30:00z", std::nullopt}, Case{"20250601T12:30:00Z", std::nullopt},
        Case{"2025-06-01T123000Z", std::nullopt}, Case{"2025-02-29T00:00:00Z", std::nullopt},
        Case{"2025-06-01T24:00:00Z", std::nullopt}, Case{"2025-06-01T12:60:00Z", std::nullopt},
        Case{"2025-W53-1T00:00:00Z", std::nullopt}, Case{"2025-366T00:00:00Z", std::nullopt},
        Case{"2025-06-01T12:30:00+2:00", std::nullopt}, Case{"2025-06-01T12:30:00Zjunk", std::nullopt},
        Case{"tomorrow", std::nullopt}, Case{"2025-06-01T", std::nullopt}, Case{"2025-06-01TZ", std::nullopt},
        Case{" 2025-06-01T12:30:00Z", std::nullopt}, Case{"2025-06-01T12:30:00Z ", std::nullopt},
        // Out of range.
        Case{"2025-00-01T00:00:00Z", std::nullopt}, Case{"2025-13-01T00:00:00Z", std::nullopt},
        Case{"2025-06-00T00:00:00Z", std::nullopt}, Case{"2025-06-31T00:00:00Z", std::nullopt},
        Case{"2025-06-01T12:30:61Z", std::nullopt}, Case{"2025-06-01T12:30:00+24:00", std::nullopt},
        Case{"2025-06-01T12:30:00+02:60", std::nullopt},
        // A field with too few digits, or a year with the wrong count for its sign.
        Case{"202-06-01T12:30:00Z", std::nullopt}, Case{"+2025-06-01T12:30:00Z", std::nullopt},
        Case{"-2025-06-01T12:30:00Z", std::nullopt}, Case{"2025-6-01T12:30:00Z", std::nullopt},
        Case{"2025-06-1T12:30:00Z", std::nullopt}, Case{"2025-06-01T1:30:00Z", std::nullopt},
        Case{"2025-06-01T12:3:00Z", std::nullopt}, Case{"2025-06-01T12:30:0Z", std::nullopt},
        Case{"2025-06-01T12:30:00+02:0", std::nullopt}, Case{"2025-06-01T12:30:00+", std::nullopt},
        Case{"20250601T1229;5Z", std::nullopt}, Case{"2025-06-01T12:30:x0Z", std::nullopt},
        // Basic and extended forms mixed, or a lower-case week designator.
        Case{"2025-0601T12:30:00Z", std::nullopt}, Case{"202506-01T12:30:00Z", std::nullopt},
        Case{"2025W22-7T123000Z", std::nullopt}, Case{"2025-W227T12:30:00Z", std::nullopt},
        Case{"2025-w22-7T12:30:00Z", std::nullopt}, Case{"20250601T1230:00Z", std::nullopt},
        Case{"2025-06-01T12:30:00+0200", std::nullopt}, Case{"20250601T123000+02:00", std::nullopt},
        Case{"2025-06-01T12:30:00+02:00:00", std::nullopt}, Case{"2025-06-01T12:30:00+02:00Z", std::nullopt},
        // A fraction only on the last component, with a digit, and before the offset.
        Case{"2025-06-01T12.5:30Z", std::nullopt}, Case{"2025-06-01T12:30:00.Z", std::nullopt},
        Case{"2025-06-01T12:30:00.5.5Z", std::nullopt}, Case{"2025-06-01T12:30:00.5", std::nullopt}));

TEST(Iso8601Long, ReadsAFractionOfAnyLength) {
    const std::string text = "2025-06-01T12:30:00." + std::string(100000, '9') + "Z";
    EXPECT_EQ(parse_iso8601_instant(text), kNoonThirty);
    // A second of the hour that only the last of many digits completes.
    const std::string sevens(100000, '7');
    EXPECT_EQ(parse_iso8601_instant("2025-06-01T00.0002" + sevens + "8Z"), kNoonThirty - 45000 + 1);
    EXPECT_EQ(parse_iso8601_instant("2025-06-01T00.0002" + sevens + "Z"), kNoonThirty - 45000);
}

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
