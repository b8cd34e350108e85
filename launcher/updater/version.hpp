#pragma once
// Version rules: the lenient numeric comparison used against the website's minimum version, and the
// semantic-version ordering that decides whether the update endpoint offers something newer.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"

namespace velmar::updater {

// What an error text quotes of a text from the update endpoint or the website (a version, a date, a
// platform key): past kQuotedTextLimit bytes it is cut as log::bounded_text cuts. A real one is a few
// dozen characters; the document may hold megabytes of it.
inline constexpr std::size_t kQuotedTextLimit = 256;
std::string quoted_excerpt(std::string_view text);

// True when a is lower than b, comparing the dot-separated numbers before the first "-";
// pieces that are not plain numbers count as 0.
bool version_lt(std::string_view a, std::string_view b);

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre;    // dot-separated identifiers after "-"
    std::vector<std::string> build;  // dot-separated identifiers after "+"

    std::string to_string() const;
};

// Strict parse of "MAJOR.MINOR.PATCH[-pre][+build]"; the error names what is wrong.
Result<SemVer> parse_semver(std::string_view text);

// Ordering by major, minor, patch, then pre-release (a release is above its pre-releases), then build.
int compare_semver(const SemVer& a, const SemVer& b);

// The website's reply to the minimum-version query: absent when it sets none.
struct MinVersionResponse {
    std::optional<std::string> min_version;
};
Result<MinVersionResponse> deserialize_min_version_response(const nlohmann::json& value);

}  // namespace velmar::updater
