// Launcher versions from outside: the website's minimum-version reply, the lenient comparison the
// launcher's version meets it with, and the semantic-version order that decides whether the update
// endpoint offers a newer launcher. The first byte picks which; the rest is the reply body, or up to
// three version texts, one a line. Each agrees with a reference reading of its rules; both orders are
// strict weak orders (irreflexive, asymmetric, transitive, equal versions interchangeable), and a
// semantic version reads back from its text the same.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/http/client.hpp"
#include "launcher/updater/version.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

using velmar::fuzz::broken;
namespace up = velmar::updater;

std::vector<std::string_view> lines(std::string_view rest) {
    std::vector<std::string_view> out;
    velmar::fuzz::Input in(reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size());
    while (!in.empty() && out.size() < 3) out.push_back(in.until('\n'));
    return out;
}

std::vector<std::string_view> pieces(std::string_view text, char sep) {
    std::vector<std::string_view> out;
    for (std::size_t start = 0;;) {
        const auto at = text.find(sep, start);
        out.push_back(text.substr(start, at == std::string_view::npos ? at : at - start));
        if (at == std::string_view::npos) return out;
        start = at + 1;
    }
}

bool digits_only(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// ---- the lenient comparison against the minimum --------------------------------------------

// An optional "+", then digits, without overflow; anything else is 0.
std::uint64_t lenient_number(std::string_view piece) {
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    if (!digits_only(piece)) return 0;
    std::uint64_t v = 0;
    for (char c : piece) {
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        if (v > (UINT64_MAX - d) / 10) return 0;
        v = v * 10 + d;
    }
    return v;
}

bool reference_lt(std::string_view a, std::string_view b) {
    auto numbers = [](std::string_view t) {
        std::vector<std::uint64_t> out;
        for (auto p : pieces(t.substr(0, t.find('-')), '.')) out.push_back(lenient_number(p));
        return out;
    };
    const auto x = numbers(a), y = numbers(b);
    for (std::size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
        const std::uint64_t xv = i < x.size() ? x[i] : 0, yv = i < y.size() ? y[i] : 0;
        if (xv != yv) return xv < yv;
    }
    return false;
}

// A strict weak order over the texts, given as "less than".
template <class Less>
void check_order(const std::vector<std::string_view>& v, Less less, const char* which) {
    for (const auto a : v) {
        if (less(a, a)) broken(which, "a version below itself");
        for (const auto b : v) {
            if (less(a, b) && less(b, a)) broken(which, "two versions each below the other");
            for (const auto c : v) {
                if (less(a, b) && less(b, c) && !less(a, c)) broken(which, "an order that is not transitive");
                if (!less(a, b) && !less(b, a) && (less(a, c) != less(b, c) || less(c, a) != less(c, b)))
                    broken(which, "equal versions that compare differently with a third");
            }
        }
    }
}

void check_lenient(const std::vector<std::string_view>& v) {
    for (const auto a : v)
        for (const auto b : v)
            if (up::version_lt(a, b) != reference_lt(a, b))
                broken("version_lt and the reference disagree", std::string(a) + " < " + std::string(b));
    check_order(v, up::version_lt, "version_lt");
}

// ---- the minimum-version reply -------------------------------------------------------------

void check_min_version(std::string_view body) {
    const velmar::http::Reply reply{.status = 200, .body = std::string(body)};
    auto value = velmar::http::read_json_response<nlohmann::json>(reply);
    if (!value.ok()) return;
    const nlohmann::json& v = value.value();
    const auto decoded = up::deserialize_min_version_response(v);
    // A string under "minVersion" is the minimum; null or absent set none; anything else is refused.
    std::optional<std::optional<std::string>> expected;
    if (v.is_object()) {
        const auto it = v.find("minVersion");
        if (it == v.end() || it->is_null()) expected.emplace();
        else if (it->is_string()) expected.emplace(it->get<std::string>());
    }
    if (decoded.ok() != expected.has_value()) broken("a minimum-version reply decoded against its rules");
    if (!decoded.ok()) return;
    if (decoded.value().min_version != *expected) broken("a minimum version other than the reply's");
    if (decoded.value().min_version) check_lenient({"1.2.0", *decoded.value().min_version});
}

// ---- semantic versions ---------------------------------------------------------------------

// Identifiers by their rules: numbers by value (of any length, leading zeros aside) below the others,
// which compare as ASCII text; a shorter list whose identifiers all match the longer's is lower.
int reference_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        const bool an = digits_only(a[i]), bn = digits_only(b[i]);
        if (an != bn) return an ? -1 : 1;
        std::string_view x = a[i], y = b[i];
        if (an) {
            while (x.size() > 1 && x.front() == '0') x.remove_prefix(1);
            while (y.size() > 1 && y.front() == '0') y.remove_prefix(1);
            if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
        }
        if (const int c = x.compare(y)) return c < 0 ? -1 : 1;
    }
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return 0;
}

// Major, minor, patch; then a release above its pre-releases, the pre-release identifiers; then no
// build metadata below some, the build identifiers.
int reference_compare(const up::SemVer& a, const up::SemVer& b) {
    if (a.major != b.major) return a.major < b.major ? -1 : 1;
    if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
    if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
    if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
    if (const int c = reference_identifiers(a.pre, b.pre)) return c;
    if (a.build.empty() != b.build.empty()) return a.build.empty() ? -1 : 1;
    return reference_identifiers(a.build, b.build);
}

// MAJOR.MINOR.PATCH, numbers without leading zeros; then "-" and dot-separated identifiers of
// [0-9A-Za-z-], the numeric ones without leading zeros; then "+" and dot-separated identifiers of the
// same characters, leading zeros allowed. The fields, or none.
std::optional<up::SemVer> reference_semver(std::string_view text) {
    const auto plus = text.find('+');
    const std::string_view before_build = text.substr(0, plus);
    const auto dash = before_build.find('-');
    const auto core = pieces(before_build.substr(0, dash), '.');
    if (core.size() != 3) return std::nullopt;
    up::SemVer v;
    std::uint64_t* slots[] = {&v.major, &v.minor, &v.patch};
    for (std::size_t i = 0; i < 3; ++i) {
        if (!digits_only(core[i]) || (core[i].size() > 1 && core[i][0] == '0')) return std::nullopt;
        std::uint64_t n = 0;
        for (char c : core[i]) {
            const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
            if (n > (UINT64_MAX - d) / 10) return std::nullopt;
            n = n * 10 + d;
        }
        *slots[i] = n;
    }
    auto identifiers = [](std::string_view part, bool numbers_plain, std::vector<std::string>& out) {
        for (auto id : pieces(part, '.')) {
            const bool chars_ok = !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
                return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
            });
            if (!chars_ok || (numbers_plain && digits_only(id) && id.size() > 1 && id[0] == '0')) return false;
            out.emplace_back(id);
        }
        return true;
    };
    if (dash != std::string_view::npos && !identifiers(before_build.substr(dash + 1), true, v.pre)) return std::nullopt;
    if (plus != std::string_view::npos && !identifiers(text.substr(plus + 1), false, v.build)) return std::nullopt;
    return v;
}

bool same_fields(const up::SemVer& a, const up::SemVer& b) {
    return a.major == b.major && a.minor == b.minor && a.patch == b.patch && a.pre == b.pre && a.build == b.build;
}

void check_semver(const std::vector<std::string_view>& texts) {
    std::vector<up::SemVer> read;
    for (const auto t : texts) {
        auto v = up::parse_semver(t);
        const auto expected = reference_semver(t);
        if (v.ok() != expected.has_value())
            broken(v.ok() ? "a semantic version read where its rules refuse it" : "a semantic version refused",
                   t.substr(0, 200));
        if (!v.ok()) {
            if (v.error().message().empty()) broken("a refused version without a reason");
            continue;
        }
        if (!same_fields(*v, *expected)) broken("a semantic version read into other fields", t.substr(0, 200));
        // The record shows the offered version written back; the text is the version's only form.
        if (v->to_string() != t) broken("a semantic version written back in another form", t.substr(0, 200));
        read.push_back(std::move(*v));
    }
    for (const auto& a : read)
        for (const auto& b : read)
            if (up::compare_semver(a, b) != reference_compare(a, b))
                broken("compare_semver and the reference disagree", a.to_string() + " vs " + b.to_string());
    std::vector<std::string> names;
    for (const auto& v : read) names.push_back(v.to_string());
    std::vector<std::string_view> views(names.begin(), names.end());
    check_order(views, [&](std::string_view x, std::string_view y) {
        return up::compare_semver(*up::parse_semver(x), *up::parse_semver(y)) < 0;
    }, "compare_semver");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view rest = velmar::fuzz::text(data + 1, size - 1);
    switch (data[0] % 3) {
    case 0:
        check_min_version(rest);
        break;
    case 1:
        check_lenient(lines(rest));
        break;
    default:
        check_semver(lines(rest));
        break;
    }
    return 0;
}
