#include "launcher/auth/expiry.hpp"

#include <chrono>
#include <cstddef>
#include <string>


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

// Proleptic Gregorian calendar over the whole six-digit year range (days since 1970-01-01).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(std::int64_t y, unsigned m) {
    static const unsigned table[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : table[m - 1];
}

// 1 = Monday ... 7 = Sunday.
unsigned iso_weekday(std::int64_t days) {
    std::int64_t w = (days + 3) % 7;  // 1970-01-01 was a Thursday
    if (w < 0) w += 7;
    return static_cast<unsigned>(w) + 1;
}

// Monday of ISO week 1 of the year.
std::int64_t iso_week1_monday(std::int64_t y) {
    std::int64_t jan4 = days_from_civil(y, 1, 4);
    return jan4 - (iso_weekday(jan4) - 1);
}

bool year_has_53_weeks(std::int64_t y) { return iso_week1_monday(y + 1) - iso_week1_monday(y) == 53 * 7; }

// Whether the day is the last of its month.
bool last_day_of_month(std::int64_t days) {
    // Walk from the civil date: find y/m/d via the inverse algorithm.
    std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
    return d == days_in_month(y, m);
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
        if (*week < 1 || *week > 53 || (*week == 53 && !year_has_53_weeks(year)) || *wd < 1 || *wd > 7)
            return std::nullopt;
        day_point = iso_week1_monday(year) + (*week - 1) * 7 + (*wd - 1);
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
