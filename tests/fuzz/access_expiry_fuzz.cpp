// The access token's expiry (`accessExpiresAt` of the website's token reply): any text is read as an
// ISO 8601 date and time with a UTC offset or refused, never crashing, and agrees with a second
// reading written here from the rules alone: plain digit scanning and calendar arithmetic, no date
// library. A text either refuses is the session's one-hour fallback.
#include <cinttypes>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "launcher/auth/expiry.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

using velmar::fuzz::broken;

std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
std::int64_t floor_mod(std::int64_t a, std::int64_t b) { return a - floor_div(a, b) * b; }

bool leap_year(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int days_in_month(std::int64_t y, int m) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap_year(y) ? 29 : kDays[m - 1];
}

// Days from 1970-01-01 of a proleptic Gregorian date: whole 400-year eras, then the years, months and
// days into the era, counted from March so that the leap day ends a year.
std::int64_t days_from_civil(std::int64_t y, int m, int d) {
    y -= m <= 2;
    const std::int64_t era = floor_div(y, 400);
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// The day of the month of a day count.
int day_of_month(std::int64_t days) {
    const std::int64_t z = days + 719468;
    const std::int64_t era = floor_div(z, 146097);
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    return static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
}

// 1 for Monday to 7 for Sunday; 1970-01-01 was a Thursday.
int weekday(std::int64_t days) { return static_cast<int>(floor_mod(days + 3, 7)) + 1; }

// The Monday of ISO week 1: the week that holds 4 January.
std::int64_t week_one_monday(std::int64_t y) {
    const std::int64_t jan4 = days_from_civil(y, 1, 4);
    return jan4 - (weekday(jan4) - 1);
}

// Whether the decimal fraction 0.<digits> is at least k / unit (0 <= k < unit): the digits against the
// long division of k by unit, digit by digit.
bool fraction_at_least(std::string_view digits, std::int64_t k, std::int64_t unit) {
    std::int64_t rest = k;
    for (char c : digits) {
        const std::int64_t want = rest * 10 / unit;
        rest = rest * 10 % unit;
        if (c - '0' != want) return c - '0' > want;
    }
    return rest == 0;  // the division goes on past the digits, which are followed by zeros
}

// Whole seconds of 0.<digits> of a unit of seconds: the greatest k with k / unit at most the fraction.
std::int64_t fraction_whole_seconds(std::string_view digits, std::int64_t unit) {
    std::int64_t lo = 0, hi = unit - 1;
    while (lo < hi) {
        const std::int64_t mid = (lo + hi + 1) / 2;
        if (fraction_at_least(digits, mid, unit)) lo = mid;
        else hi = mid - 1;
    }
    return lo;
}

class Scan {
public:
    explicit Scan(std::string_view s) : s_(s) {}
    bool end() const { return at_ == s_.size(); }
    bool next_is(char c) const { return at_ < s_.size() && s_[at_] == c; }
    bool take(char c) {
        if (!next_is(c)) return false;
        ++at_;
        return true;
    }
    std::size_t digits_ahead() const {
        std::size_t n = 0;
        while (at_ + n < s_.size() && s_[at_ + n] >= '0' && s_[at_ + n] <= '9') ++n;
        return n;
    }
    // Exactly n digits here (more may follow).
    std::optional<std::int64_t> number(std::size_t n) {
        if (digits_ahead() < n) return std::nullopt;
        std::int64_t v = 0;
        for (std::size_t i = 0; i < n; ++i) v = v * 10 + (s_[at_++] - '0');
        return v;
    }
    std::string_view all_digits() {
        const std::size_t n = digits_ahead();
        const auto piece = s_.substr(at_, n);
        at_ += n;
        return piece;
    }

private:
    std::string_view s_;
    std::size_t at_ = 0;
};

std::optional<std::int64_t> reference_instant(std::string_view text) {
    Scan in(text);
    std::int64_t year = 0;
    if (in.next_is('+') || in.next_is('-')) {
        const bool minus = in.take('-');
        if (!minus) in.take('+');
        const auto y = in.number(6);
        if (!y) return std::nullopt;
        year = minus ? -*y : *y;
    } else {
        const auto y = in.number(4);
        if (!y) return std::nullopt;
        year = *y;
    }
    const bool extended = in.take('-');

    std::int64_t day = 0;
    if (in.take('W')) {
        const auto week = in.number(2);
        if (!week || (extended && !in.take('-'))) return std::nullopt;
        const auto wd = in.number(1);
        const std::int64_t weeks = (week_one_monday(year + 1) - week_one_monday(year)) / 7;
        if (!wd || *week < 1 || *week > weeks || *wd < 1 || *wd > 7) return std::nullopt;
        day = week_one_monday(year) + (*week - 1) * 7 + (*wd - 1);
    } else if (in.digits_ahead() == 3) {
        const auto ordinal = in.number(3);
        if (*ordinal < 1 || *ordinal > (leap_year(year) ? 366 : 365)) return std::nullopt;
        day = days_from_civil(year, 1, 1) + *ordinal - 1;
    } else {
        if (in.digits_ahead() != (extended ? 2 : 4)) return std::nullopt;
        const auto month = in.number(2);
        if (extended && !in.take('-')) return std::nullopt;
        if (in.digits_ahead() != 2) return std::nullopt;
        const auto mday = in.number(2);
        if (*month < 1 || *month > 12 || *mday < 1 || *mday > days_in_month(year, static_cast<int>(*month)))
            return std::nullopt;
        day = days_from_civil(year, static_cast<int>(*month), static_cast<int>(*mday));
    }
    if (!in.take('T')) return std::nullopt;

    // hh, then :mm, then :ss (without the ":" in the basic form), each of exactly two digits.
    std::int64_t clock[3] = {0, 0, 0};
    int fields = 0;
    if (in.digits_ahead() < 2) return std::nullopt;
    clock[fields++] = *in.number(2);
    while (fields < 3 && (extended ? in.next_is(':') : in.digits_ahead() > 0)) {
        if (extended) in.take(':');
        const auto v = in.number(2);
        if (!v) return std::nullopt;
        clock[fields++] = *v;
    }
    std::string_view fraction;
    if (in.take('.') || in.take(',')) {
        fraction = in.all_digits();
        if (fraction.empty()) return std::nullopt;
    }
    if (clock[0] > 23 || clock[1] > 59 || clock[2] > 60) return std::nullopt;

    std::int64_t offset = 0;
    if (!in.take('Z')) {
        const bool minus = in.next_is('-');
        if (!in.take('+') && !in.take('-')) return std::nullopt;
        const auto hours = in.number(2);
        if (!hours) return std::nullopt;
        std::int64_t minutes = 0;
        if (extended ? in.take(':') : in.digits_ahead() > 0) {
            const auto m = in.number(2);
            if (!m) return std::nullopt;
            minutes = *m;
        }
        if (*hours > 23 || minutes > 59) return std::nullopt;
        offset = (minus ? -1 : 1) * (*hours * 3600 + minutes * 60);
    }
    if (!in.end()) return std::nullopt;

    const std::int64_t unit = fields == 1 ? 3600 : fields == 2 ? 60 : 1;
    const std::int64_t seconds = clock[2] == 60 ? 59 : clock[2];
    const std::int64_t instant = day * 86400 + clock[0] * 3600 + clock[1] * 60 + seconds +
                                 (fraction.empty() ? 0 : fraction_whole_seconds(fraction, unit)) - offset;
    // A leap second stands at 23:59:60 UTC on a month's last day, the next day being a month's first.
    if (clock[2] == 60 &&
        (floor_mod(instant, 86400) != 86399 || day_of_month(floor_div(instant, 86400) + 1) != 1))
        return std::nullopt;
    return instant;
}

std::string shown(const std::optional<std::int64_t>& v) { return v ? std::to_string(*v) : "refused"; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = velmar::fuzz::text(data, size);
    const auto read = velmar::auth::parse_iso8601_instant(text);
    const auto expected = reference_instant(text);
    if (read != expected)
        broken("the expiry reader and the reference disagree",
               std::string(text.substr(0, 200)) + ": read " + shown(read) + ", reference " + shown(expected));
    if (read) {
        if (velmar::auth::expiry_from_text(text) != *read) broken("a readable expiry is not the session's expiry");
    } else {
        const auto before = static_cast<std::int64_t>(velmar::auth::unix_now());
        const auto fallback = velmar::auth::expiry_from_text(text);
        const auto after = static_cast<std::int64_t>(velmar::auth::unix_now());
        if (fallback < before + 3600 || fallback > after + 3600) broken("a refused expiry is not one hour from now");
    }
    return 0;
}
