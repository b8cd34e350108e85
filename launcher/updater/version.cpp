/*
 * Holds two separate orderings of version text. The lenient one, version_lt, reduces whatever it
 * is given to a list of numbers and cannot fail. The strict one first goes through parse_semver,
 * which refuses malformed text, and compare_semver then orders the parsed values. Both rest on the
 * same split and digit helpers, which work on views into the caller's text and copy nothing.
 */
#include "launcher/updater/version.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "common/json_messages.hpp"
#include "launcher/logging/log.hpp"

namespace velmar::updater {

namespace {

// Yields at least one piece, and keeps empty ones: "1..2" gives "1", "" and "2". The strict parser
// relies on this to notice a missing part. The views are valid only as long as text is.
std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        auto pos = text.find(sep, start);
        if (pos == std::string_view::npos) {
            out.push_back(text.substr(start));
            return out;
        }
        out.push_back(text.substr(start, pos - start));
        start = pos + 1;
    }
}

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
    // Checking the digits first rules out signs and empty text; from_chars then reports overflow,
    // so 18446744073709551616 gives nullopt instead of a wrapped value.
    if (!all_digits(s)) return std::nullopt;
    std::uint64_t v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

// A lenient piece: optional "+", then digits, within 64 bits; anything else is 0.
std::uint64_t lenient_piece(std::string_view s) {
    // Only one "+" is dropped: "+7" counts as 7, "++7" as 0.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    return parse_u64(s).value_or(0);
}

// "1.4.0-rc.2" is cut at the dash and gives 1, 4, 0, so a pre-release equals its release in this
// ordering.
std::vector<std::uint64_t> lenient_numbers(std::string_view text) {
    auto dash = text.find('-');
    if (dash != std::string_view::npos) text = text.substr(0, dash);
    std::vector<std::uint64_t> out;
    for (auto piece : split(text, '.')) out.push_back(lenient_piece(piece));
    return out;
}

bool valid_identifier(std::string_view id) {
    return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
}

std::string_view without_leading_zeros(std::string_view digits) {
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    return digits;
}

// Identifier precedence: numbers compare numerically and sort below alphanumerics.
int compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        bool an = all_digits(a[i]), bn = all_digits(b[i]);
        if (an && bn) {
            // By value, of any length: without its leading zeros (build metadata may have them), the
            // longer number is the larger, and numbers of one length compare as text.
            const auto av = without_leading_zeros(a[i]), bv = without_leading_zeros(b[i]);
            if (av.size() != bv.size()) return av.size() < bv.size() ? -1 : 1;
            // With equal lengths, text order is numeric order. "007" and "7" both become "7", so
            // the loop moves on to the next identifier.
            if (int c = av.compare(bv)) return c < 0 ? -1 : 1;
        } else if (an != bn) {
            return an ? -1 : 1;
        } else if (int c = a[i].compare(b[i])) {
            return c < 0 ? -1 : 1;
        }
    }
    // When the shared identifiers are equal, the longer list is higher: alpha is below alpha.1.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return 0;
}

}  // namespace

std::string quoted_excerpt(std::string_view text) { return log::bounded_text(text, kQuotedTextLimit); }

bool version_lt(std::string_view a, std::string_view b) {
    auto x = lenient_numbers(a), y = lenient_numbers(b);
    auto n = std::max(x.size(), y.size());
    for (std::size_t i = 0; i < n; ++i) {
        // Missing pieces count as 0, so "2.1" and "2.1.0" are equal and neither is lower, while
        // "1.9" is below "1.10" because 9 is less than 10.
        auto xv = i < x.size() ? x[i] : 0, yv = i < y.size() ? y[i] : 0;
        if (xv != yv) return xv < yv;
    }
    return false;
}

// Rebuilds exactly the text parse_semver accepted, since that parser refuses leading zeros in the
// three numbers and keeps identifiers as written.
std::string SemVer::to_string() const {
    auto out = fmt::format("{}.{}.{}", major, minor, patch);
    auto join = [](const std::vector<std::string>& ids) {
        std::string s;
        for (std::size_t i = 0; i < ids.size(); ++i) s += (i ? "." : "") + ids[i];
        return s;
    };
    if (!pre.empty()) out += "-" + join(pre);
    if (!build.empty()) out += "+" + join(build);
    return out;
}

Result<SemVer> parse_semver(std::string_view text) {
    SemVer v;
    std::string_view core = text;
    std::string_view pre, build;
    bool has_pre = false, has_build = false;
    // The "+" must be cut before the "-" is looked for, because build metadata may contain dashes:
    // "1.2.3+a-b" has no pre-release. Cutting at the first dash keeps later ones, so "1.2.3-a-b"
    // has the pre-release "a-b".
    if (auto plus = core.find('+'); plus != std::string_view::npos) {
        build = core.substr(plus + 1);
        core = core.substr(0, plus);
        has_build = true;
    }
    if (auto dash = core.find('-'); dash != std::string_view::npos) {
        pre = core.substr(dash + 1);
        core = core.substr(0, dash);
        has_pre = true;
    }
    auto nums = split(core, '.');
    if (nums.size() != 3) return Error(fmt::format("invalid version `{}`: expected MAJOR.MINOR.PATCH", quoted_excerpt(text)));
    std::uint64_t* slots[] = {&v.major, &v.minor, &v.patch};
    for (std::size_t i = 0; i < 3; ++i) {
        auto n = parse_u64(nums[i]);
        // A lone "0" passes, "01" does not, and neither does a number beyond 64 bits.
        if (!n || (nums[i].size() > 1 && nums[i][0] == '0'))
            return Error(fmt::format("invalid version `{}`: bad number `{}`", quoted_excerpt(text), quoted_excerpt(nums[i])));
        *slots[i] = *n;
    }
    // numeric_rule is set for the pre-release only: "1.0.0-01" is refused, "1.0.0+01" is accepted.
    auto idents = [&](std::string_view part, std::vector<std::string>& out, bool numeric_rule) -> Status {
        for (auto id : split(part, '.')) {
            if (!valid_identifier(id))
                return Error(fmt::format("invalid version `{}`: bad identifier `{}`", quoted_excerpt(text), quoted_excerpt(id)));
            if (numeric_rule && all_digits(id) && id.size() > 1 && id[0] == '0')
                return Error(fmt::format("invalid version `{}`: leading zero in `{}`", quoted_excerpt(text), quoted_excerpt(id)));
            out.emplace_back(id);
        }
        return {};
    };
    // The flags keep "1.2.3-" apart from "1.2.3": the empty suffix is still split into one empty
    // identifier, which is refused.
    if (has_pre) VELMAR_CHECK(idents(pre, v.pre, true));
    if (has_build) VELMAR_CHECK(idents(build, v.build, false));
    return v;
}

int compare_semver(const SemVer& a, const SemVer& b) {
    if (a.major != b.major) return a.major < b.major ? -1 : 1;
    if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
    if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
    // An absent suffix counts in opposite directions: no pre-release ranks higher, no build ranks
    // lower. So 1.0.0-rc.1 is below 1.0.0, which is below 1.0.0+5.
    if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
    if (int c = compare_identifiers(a.pre, b.pre)) return c;
    // Build metadata breaks the last tie so that a rebuilt package with new metadata is still offered.
    if (a.build.empty() != b.build.empty()) return a.build.empty() ? -1 : 1;
    return compare_identifiers(a.build, b.build);
}

Result<MinVersionResponse> deserialize_min_version_response(const nlohmann::json& value) {
    if (!value.is_object()) return Error(jsonmsg::invalid_type_expected("struct MinVersionResponse"));
    MinVersionResponse out;
    auto it = value.find("minVersion");
    // A missing key and an explicit null both mean no minimum; another type is an error. The
    // string is not parsed here, so its form is unchecked.
    if (it == value.end() || it->is_null()) return out;
    if (!it->is_string()) return Error("invalid type for `minVersion`: expected a string");
    out.min_version = it->get<std::string>();
    return out;
}

}  // namespace velmar::updater
