#include "launcher/auth/expiry.hpp"

#include <chrono>
#include <cstddef>
#include <string>

#include <date/date.h>
#include <date/iso_week.h>

namespace velmar::auth {

namespace {

class Cursor {
public:
    explicit Cursor(std::string_view s) : s_(s) {}
    bool done() const { return i_ >= s_.size(); }
    char peek() const { return done() ? '\0' : s_[i_]; }
    bool eat(char c) {
        if (peek() != c || done()) return false;
        ++i_;
        return true;
    }
    // Exactly n decimal digits.
    std::optional<long> digits(std::size_t n) {
        if (s_.size() - i_ < n) return std::nullopt;
        long v = 0;
        for (std::size_t k = 0; k < n; ++k) {
            char c = s_[i_ + k];
            if (c < '0' || c > '9') return std::nullopt;
            v = v * 10 + (c - '0');
        }
        i_ += n;
        return v;
    }
    // Length of the run of decimal digits from here.
    std::size_t digit_run() const {
        std::size_t k = i_;
        while (k < s_.size() && s_[k] >= '0' && s_[k] <= '9') ++k;
        return k - i_;
    }
    std::string_view rest() const { return s_.substr(i_); }

private:
    std::string_view s_;
    std::size_t i_ = 0;
};

// The calendar comes from the date library, whose years go to ±32767 only. The Gregorian calendar
// repeats every 400 years, and 400 years (146097 days) are whole weeks, so any year of the six-digit range
// is read as the year in the same place of the cycle 2000-2399, and the cycles between are added as days.
constexpr std::int64_t kCycleYears = 400;
constexpr std::int64_t kCycleDays = 146097;
constexpr int kCycleStart = 2000;

std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

struct CycleYear {
    int year;                 // kCycleStart .. kCycleStart + 399
    std::int64_t shift_days;  // from that year to the real one
};

CycleYear in_cycle(std::int64_t y) {
    const std::int64_t cycles = floor_div(y - kCycleStart, kCycleYears);
    return {static_cast<int>(y - cycles * kCycleYears), cycles * kCycleDays};
}

std::int64_t day_number(date::sys_days d) { return d.time_since_epoch().count(); }

// Days since 1970-01-01 of a valid calendar date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    const auto c = in_cycle(y);
    return day_number(date::year{c.year} / date::month{m} / date::day{d}) + c.shift_days;
}

bool is_leap(std::int64_t y) { return date::year{in_cycle(y).year}.is_leap(); }

unsigned days_in_month(std::int64_t y, unsigned m) {
    return static_cast<unsigned>((date::year{in_cycle(y).year} / date::month{m} / date::last).day());
}

// Days since 1970-01-01 of an ISO week date (weekday 1 = Monday ... 7 = Sunday); none for week 53 of a
// year that has 52.
std::optional<std::int64_t> days_from_week_date(std::int64_t y, unsigned week, unsigned weekday) {
    const auto c = in_cycle(y);
    const iso_week::year year{c.year};
    if (iso_week::weeknum{week} > (year / iso_week::last).weeknum()) return std::nullopt;
    return day_number(year / iso_week::weeknum{week} / iso_week::weekday{weekday}) + c.shift_days;
}

// Whether the day (days since 1970-01-01) is the last of its month.
bool last_day_of_month(std::int64_t days) {
    const std::int64_t start = day_number(date::year{kCycleStart} / 1 / 1);
    const std::int64_t in_range = days - floor_div(days - start, kCycleDays) * kCycleDays;
    const date::year_month_day ymd{date::sys_days{date::days{in_range}}};
    return ymd.day() == (ymd.year() / ymd.month() / date::last).day();
}

}  // namespace

std::optional<std::int64_t> parse_iso8601_instant(std::string_view text) {
    Cursor c(text);

    // Year: four digits, or a sign and six digits.
    long year = 0;
    if (c.peek() == '+' || c.peek() == '-') {
        bool neg = c.peek() == '-';
        c.eat(c.peek());
        auto y = c.digits(6);
        if (!y) return std::nullopt;
        year = neg ? -*y : *y;
    } else {
        auto y = c.digits(4);
        if (!y) return std::nullopt;
        year = *y;
    }

    // Date: extended (with "-") or basic form; calendar, week or ordinal.
    bool extended = c.eat('-');
    std::int64_t day_point = 0;
    if (c.eat('W')) {
        auto week = c.digits(2);
        if (!week) return std::nullopt;
        if (extended && !c.eat('-')) return std::nullopt;
        auto wd = c.digits(1);
        if (!wd) return std::nullopt;
        if (*week < 1 || *week > 53 || *wd < 1 || *wd > 7) return std::nullopt;
        auto day = days_from_week_date(year, static_cast<unsigned>(*week), static_cast<unsigned>(*wd));
        if (!day) return std::nullopt;
        day_point = *day;
    } else {
        std::size_t run = c.digit_run();
        if (run == 3) {  // ordinal date
            auto doy = c.digits(3);
            if (!doy || *doy < 1 || *doy > (is_leap(year) ? 366 : 365)) return std::nullopt;
            day_point = days_from_civil(year, 1, 1) + (*doy - 1);
        } else {
            auto month = c.digits(2);
            if (!month) return std::nullopt;
            if (extended && !c.eat('-')) return std::nullopt;
            auto mday = c.digits(2);
            if (!mday) return std::nullopt;
            if (*month < 1 || *month > 12 || *mday < 1 ||
                *mday > static_cast<long>(days_in_month(year, static_cast<unsigned>(*month))))
                return std::nullopt;
            day_point = days_from_civil(year, static_cast<unsigned>(*month), static_cast<unsigned>(*mday));
        }
    }

    if (!c.eat('T')) return std::nullopt;

    // Time: hour, then optional minutes and seconds; the last one may carry a fraction.
    auto hour = c.digits(2);
    if (!hour || *hour > 23) return std::nullopt;
    long minute = 0, second = 0;
    int last = 0;  // 0 hour, 1 minute, 2 second
    auto next_component = [&]() -> std::optional<long> {
        if (extended) {
            if (c.peek() != ':') return std::nullopt;
            c.eat(':');
            return c.digits(2);
        }
        if (c.digit_run() < 2) return std::nullopt;
        return c.digits(2);
    };
    if (!extended && c.peek() == ':') return std::nullopt;
    if ((extended && c.peek() == ':') || (!extended && c.digit_run() >= 2)) {
        auto m = next_component();
        if (!m || *m > 59) return std::nullopt;
        minute = *m;
        last = 1;
        if (!extended && c.peek() == ':') return std::nullopt;
        if ((extended && c.peek() == ':') || (!extended && c.digit_run() >= 2)) {
            auto s = next_component();
            if (!s || *s > 60) return std::nullopt;
            second = *s;
            last = 2;
        }
    }

    // Fraction of the last component, in seconds, as an exact numerator over 10^k.
    __int128 frac_num = 0, frac_den = 1;
    if (c.peek() == '.' || c.peek() == ',') {
        c.eat(c.peek());
        std::size_t run = c.digit_run();
        if (run == 0) return std::nullopt;
        for (std::size_t k = 0; k < run; ++k) {
            long d = *c.digits(1);
            if (k < 18) {  // beyond 18 digits nothing changes at whole-second precision
                frac_num = frac_num * 10 + d;
                frac_den *= 10;
            }
        }
    }
    const long unit = last == 0 ? 3600 : last == 1 ? 60 : 1;
    const std::int64_t frac_seconds = static_cast<std::int64_t>(frac_num * unit / frac_den);

    // Offset: required.
    long offset = 0;
    if (c.eat('Z')) {
    } else if (c.peek() == '+' || c.peek() == '-') {
        int sign = c.peek() == '-' ? -1 : 1;
        c.eat(c.peek());
        auto oh = c.digits(2);
        if (!oh || *oh > 23) return std::nullopt;
        long om = 0;
        if (!c.done()) {
            if (extended) {
                if (!c.eat(':')) return std::nullopt;
            } else if (c.peek() == ':') {
                return std::nullopt;
            }
            auto m = c.digits(2);
            if (!m || *m > 59) return std::nullopt;
            om = *m;
        }
        offset = sign * (*oh * 3600 + om * 60);
    } else {
        return std::nullopt;
    }
    if (!c.done()) return std::nullopt;

    const std::int64_t day_seconds = day_point * 86400;
    std::int64_t instant = day_seconds + *hour * 3600 + minute * 60 + (second == 60 ? 59 : second) + frac_seconds - offset;

    if (second == 60) {
        // A leap second only at 23:59:60 UTC on a month's last day; it counts as the end of 23:59:59.
        std::int64_t utc_day = instant >= 0 ? instant / 86400 : -((-instant + 86399) / 86400);
        std::int64_t secs = instant - utc_day * 86400 - frac_seconds;
        if (frac_seconds != 0 || secs != 86399) return std::nullopt;
        if (!last_day_of_month(utc_day)) return std::nullopt;
    }
    return instant;
}

std::uint64_t unix_now() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto s = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::int64_t expiry_from_text(std::string_view text) {
    if (!text.empty()) {
        if (auto t = parse_iso8601_instant(text)) return *t;
    }
    return static_cast<std::int64_t>(unix_now()) + 3600;
}

}  // namespace velmar::auth
