#pragma once
// URL texts as every transfer of the launcher takes them: characters a URL cannot carry as they are
// (a space, quotes, angle brackets, bytes above ASCII) are percent-encoded the way browsers do, so a
// path with a space is sent, not refused; control characters make the text unusable.

#include <optional>
#include <string>
#include <string_view>

namespace velmar::http {

struct UrlParts {
    std::string scheme, host, port;  // lower case; the port with the scheme's default filled in
};

// C0 controls, DEL, and the C1 controls U+0080-U+009F in their UTF-8 form.
bool has_control_char(std::string_view s);
// What an error text keeps of a URL: a redirect's target is the server's to choose, up to libcurl's
// 100 KiB header limit.
inline constexpr std::size_t kPrintableUrlLimit = 2048;
// The URL for an error text: control characters as %XX, so a NUL cannot cut the text short, and past
// kPrintableUrlLimit bytes cut on a character boundary and marked with "…".
std::string printable_url(std::string_view url);

// Percent-encodes, after the authority, every byte that the path, query or fragment cannot carry as it
// is; "%" and the delimiters stay. The scheme and the authority are left to the parser.
std::string encode_url(std::string_view url);

// An absolute http(s) URL with a host (already encoded); none otherwise.
std::optional<UrlParts> parse_http_url(const std::string& url);
bool same_origin(const UrlParts& a, const UrlParts& b);

// A redirect's Location resolved against the URL it came from (encoded); none when it does not parse.
std::optional<std::string> resolve_url(const std::string& from, std::string_view location);

// Whether a redirect from one URL to a resolved target may be followed: http(s) only, never from https
// to http; and whether credentials may go along (the same origin only).
struct RedirectStep {
    std::optional<std::string> error;  // the redirect is refused
    bool same_origin = false;
};
RedirectStep check_redirect(const std::string& from, const std::string& to);

}  // namespace velmar::http
