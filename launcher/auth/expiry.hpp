#pragma once
// Reading the access token's expiry: an ISO 8601 date and time with a UTC offset.

#include <cstdint>
#include <optional>
#include <string_view>

namespace velmar::auth {

// The instant in whole Unix seconds (offset applied, fraction of a second dropped), or none when
// the text is not an ISO 8601 date-time with an offset.
std::optional<std::int64_t> parse_iso8601_instant(std::string_view text);

// Seconds since 1970-01-01 UTC by the system clock; 0 when the clock reads earlier.
std::uint64_t unix_now();

// The session expiry of an `accessExpiresAt` text: its instant, else now + 3600.
std::int64_t expiry_from_text(std::string_view text);

}  // namespace velmar::auth
