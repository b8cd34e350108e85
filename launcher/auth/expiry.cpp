#include "launcher/auth/expiry.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <locale>
#include <sstream>
#include <string>

#include <date/date.h>

#include "common/text.hpp"

namespace velmar::auth {

namespace {

// Reads the whole text in the library's format; false when it does not fit or text is left over.
template <class Value, class... Extra>
bool read_whole(std::string_view text, const char* format, Value& value, Extra... extra) {
    std::istringstream in{std::string{text}};
    in.imbue(std::locale::classic());
    date::from_stream(in, format, value, extra...);
    return !in.fail() && in.peek() == std::char_traits<char>::eof();
}

// The library's years go to ±32767 only. The Gregorian calendar repeats every 400 years, and 400 years
// (146097 days) are whole weeks, so any year of the six-digit range is read as the year in the same place
// of the cycle 2000-2399, and the cycles between are added as days.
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

// A calendar ("06-01"), week ("W22-7") or ordinal ("152") date after its year in the cycle, with or without
// the "-"s. The library rolls a week or day of the year past the year's end over into the next year and
// reads a field from one digit, so the date counts only when the library writes it back the same.
std::optional<date::sys_days> read_date(int cycle_year, std::string_view rest, bool extended) {
    const char* format = nullptr;
    if (rest.starts_with('W')) {
        format = extended ? "%G-W%V-%u" : "%GW%V%u";
    } else if (rest.size() == 3) {
        format = extended ? "%Y-%j" : "%Y%j";
    } else {
        format = extended ? "%Y-%m-%d" : "%Y%m%d";
    }
    const std::string text = std::to_string(cycle_year) + (extended ? "-" : "") + std::string{rest};
    date::year_month_day ymd{};
    if (!read_whole(text, format, ymd)) return std::nullopt;
    const date::sys_days day{ymd};
    if (date::format(std::locale::classic(), format, day) != text) return std::nullopt;
    return day;
}

struct Clock {
    std::int64_t hour = 0, minute = 0, second = 0;
    int fields = 1;  // hour; hour and minute; hour, minute and second
};

// "hh", "hh:mm" or "hh:mm:ss", without the ":"s in the basic form; a second may be 60. The library reads
// a field from one digit, so the text's length must be that of two-digit fields.
std::optional<Clock> read_clock(std::string_view text, bool extended) {
    static constexpr const char* kExtended[] = {"%H", "%H:%M", "%H:%M:%S"};
    static constexpr const char* kBasic[] = {"%H", "%H%M", "%H%M%S"};
    const std::size_t step = extended ? 3 : 2;
    if (text.size() < 2 || (text.size() - 2) % step != 0 || (text.size() - 2) / step > 2) return std::nullopt;
    const auto index = (text.size() - 2) / step;
    // Only two-digit fields reach the library: on seconds it cannot read it converts the unset value
    // it read them into before it looks at the failure.
    for (std::size_t i = 0; i < text.size(); ++i)
        if ((extended && i % 3 == 2) ? text[i] != ':' : (text[i] < '0' || text[i] > '9')) return std::nullopt;
    // The fields as written: the library's range check would refuse a leap second.
    date::fields<std::chrono::seconds> read{};
    if (!read_whole(text, (extended ? kExtended : kBasic)[index], read, static_cast<std::string*>(nullptr),
                    static_cast<std::chrono::minutes*>(nullptr)))
        return std::nullopt;
    Clock c{read.tod.hours().count(), read.tod.minutes().count(), read.tod.seconds().count(),
            static_cast<int>(index) + 1};
    if (c.hour > 23 || c.minute > 59 || c.second > 60) return std::nullopt;
    return c;
}

// Whole seconds of a decimal fraction of the unit, exact for any number of digits: the digits times the
// unit, from the last digit up, carry into the whole seconds. The library reads fractions of seconds
// only, after "." only.
std::int64_t fraction_seconds(std::string_view digits, std::int64_t unit) {
    std::int64_t carry = 0;
    for (auto d = digits.rbegin(); d != digits.rend(); ++d) carry = ((*d - '0') * unit + carry) / 10;
    return carry;
}

// Whether a second of 60 stands at 23:59:60 UTC on a month's last day; `instant` holds it as 23:59:59.
bool leap_second_at(date::sys_seconds instant) {
    const auto day = date::floor<date::days>(instant);
    const date::year_month_day ymd{day};
    return instant - day == std::chrono::seconds{86399} && ymd.day() == (ymd.year() / ymd.month() / date::last).day();
}

}  // namespace

std::optional<std::int64_t> parse_iso8601_instant(std::string_view text) {
    // Year: four digits, or a sign and six digits. Read here: the library's years stop at ±32767.
    const bool signed_year = text.starts_with('+') || text.starts_with('-');
    const std::size_t year_size = signed_year ? 7 : 4;
    const std::string_view year_digits = text.substr(signed_year ? 1 : 0, year_size - (signed_year ? 1 : 0));
    if (text.size() < year_size || !all_ascii_digits(year_digits)) return std::nullopt;
    std::int64_t year = 0;
    std::from_chars(year_digits.data(), year_digits.data() + year_digits.size(), year);
    if (text.starts_with('-')) year = -year;
    const auto cycle = in_cycle(year);

    // Date, extended (with "-") or basic, up to the "T".
    const bool extended = text.substr(year_size).starts_with('-');
    const std::size_t t = text.find('T', year_size);
    if (t == std::string_view::npos) return std::nullopt;
    const std::size_t date_start = year_size + (extended ? 1 : 0);
    const auto day = read_date(cycle.year, text.substr(date_start, t - date_start), extended);
    if (!day) return std::nullopt;

    // Time: a clock, a fraction of its last field after "." or ",", then the offset, which is required.
    const std::string_view time = text.substr(t + 1);
    const std::size_t offset_at = time.find_first_of("Z+-");
    if (offset_at == std::string_view::npos) return std::nullopt;
    std::string_view clock_text = time.substr(0, offset_at);
    std::string_view fraction;
    if (const std::size_t point = clock_text.find_first_of(".,"); point != std::string_view::npos) {
        fraction = clock_text.substr(point + 1);
        clock_text = clock_text.substr(0, point);
        if (fraction.empty() || !all_ascii_digits(fraction)) return std::nullopt;
    }
    const auto clock = read_clock(clock_text, extended);
    if (!clock) return std::nullopt;
    const std::int64_t unit = clock->fields == 1 ? 3600 : clock->fields == 2 ? 60 : 1;

    // Offset: "Z", or a sign and hours with optional minutes, written like the clock.
    const std::string_view offset_text = time.substr(offset_at);
    std::int64_t offset = 0;
    if (offset_text.starts_with('Z')) {
        if (offset_text.size() != 1) return std::nullopt;
    } else {
        const auto o = read_clock(offset_text.substr(1), extended);
        if (!o || o->fields > 2) return std::nullopt;
        offset = (offset_text.starts_with('-') ? -1 : 1) * (o->hour * 3600 + o->minute * 60);
    }

    // Within the cycle the instant is in the library's range; the leap-second check holds across cycles.
    const date::sys_seconds instant{*day + std::chrono::seconds{clock->hour * 3600 + clock->minute * 60 +
                                                                std::min<std::int64_t>(clock->second, 59) +
                                                                fraction_seconds(fraction, unit) - offset}};
    if (clock->second == 60 && !leap_second_at(instant)) return std::nullopt;
    return instant.time_since_epoch().count() + cycle.shift_days * 86400;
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
