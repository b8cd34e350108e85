/*
 * Checks, prints, encodes and resolves URLs on top of libcurl's URL parser. A redirect target is
 * meant to pass through resolve_url, which encodes it and makes it absolute, and then
 * check_redirect, which parses both ends and compares their origins. Nothing is shared between
 * calls: each parse has its own handle, and bad input comes back as an empty optional or a reason.
 */
#include "launcher/http/url.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "common/text.hpp"

namespace velmar::http {
namespace {

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

UrlHandle new_url() { return UrlHandle(curl_url(), curl_url_cleanup); }

// Copies the part out and frees libcurl's buffer. A part that is absent or cannot be read comes
// back empty, so callers test for emptiness.
std::string part(CURLU* u, CURLUPart p, unsigned flags = 0) {
    char* out = nullptr;
    if (curl_url_get(u, p, &out, flags) != CURLUE_OK || !out) return {};
    std::string s(out);
    curl_free(out);
    return s;
}

// The sets browsers encode: the path's, the query's and the fragment's.
bool path_must_encode(unsigned char c) {
    return c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' || c == '}';
}
bool query_must_encode(unsigned char c) { return c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '\''; }
bool fragment_must_encode(unsigned char c) { return c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '`'; }

}  // namespace

bool has_control_char(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7f) return true;
        // U+0080 to U+009F are control characters too, and UTF-8 writes them as C2 followed by 80
        // to 9F. The lead byte alone is no match: C2 A9 passes.
        if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(s[i + 1]) <= 0x9f)
            return true;
    }
    return false;
}

std::string printable_url(std::string_view url) {
    std::string out;
    for (char c : url) {
        // Stops once the limit is passed, so a huge URL is not copied whole. An escape adds three
        // bytes at once, hence the exact cut below.
        if (out.size() > kPrintableUrlLimit) break;
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
        else out += c;
    }
    if (out.size() > kPrintableUrlLimit) {
        // Cut before the character that the limit falls in.
        out.resize(utf8_prefix_length(out, kPrintableUrlLimit));
        out += "…";
    }
    return out;
}

std::string encode_url(std::string_view url) {
    // Where the authority ends: after "scheme://host", after "//host" in a relative reference, or at
    // once in a path.
    std::size_t rest = 0;
    if (const auto sep = url.find("://"); sep != std::string_view::npos && url.find_first_of("/?#") > sep)
        rest = url.find_first_of("/?#", sep + 3);
    else if (url.starts_with("//"))
        rest = url.find_first_of("/?#", 2);
    std::string out(url.substr(0, rest));
    if (rest == std::string_view::npos) return out;
    enum { Path, Query, Fragment } where = Path;
    for (std::size_t i = rest; i < url.size(); ++i) {
        const auto c = static_cast<unsigned char>(url[i]);
        if (where == Path && c == '?') where = Query;
        else if (where != Fragment && c == '#') where = Fragment;
        else {
            const bool encode = where == Path ? path_must_encode(c) : where == Query ? query_must_encode(c) : fragment_must_encode(c);
            // A percent sign is in none of the sets, so existing escapes are not encoded twice:
            // "/a b%20c" becomes "/a%20b%20c". Bytes from 0x7f up are escaped singly, so a
            // two-byte character gives two escapes.
            if (encode) {
                out += fmt::format("%{:02X}", c);
                continue;
            }
        }
        out += static_cast<char>(c);
    }
    return out;
}

std::optional<UrlParts> parse_http_url(const std::string& url) {
    if (url.empty() || has_control_char(url)) return std::nullopt;
    auto h = new_url();
    if (!h || curl_url_set(h.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
    UrlParts parts{ascii_lower(part(h.get(), CURLUPART_SCHEME)), ascii_lower(part(h.get(), CURLUPART_HOST)),
                   part(h.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT)};
    if (parts.scheme != "http" && parts.scheme != "https") return std::nullopt;
    if (parts.host.empty()) return std::nullopt;
    return parts;
}

bool same_origin(const UrlParts& a, const UrlParts& b) {
    return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

std::optional<std::string> resolve_url(const std::string& from, std::string_view location) {
    const std::string loc(location);
    if (has_control_char(loc)) return std::nullopt;
    auto h = new_url();
    if (!h || curl_url_set(h.get(), CURLUPART_URL, from.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
    const std::string encoded = encode_url(loc);
    if (curl_url_set(h.get(), CURLUPART_URL, encoded.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
    std::string out = part(h.get(), CURLUPART_URL);
    if (out.empty()) return std::nullopt;
    return out;
}

// Returns a refusal reason, if there is one, and whether the origin stays the same. Moving from
// http to https is allowed but counts as another origin, since scheme and port differ.
RedirectStep check_redirect(const std::string& from, const std::string& to) {
    auto a = parse_http_url(from);
    auto b = parse_http_url(to);
    if (!a || !b) return {"unsupported URL", false};
    if (a->scheme == "https" && b->scheme == "http") return {"refusing a downgrade from https to http", false};
    return {std::nullopt, same_origin(*a, *b)};
}

}  // namespace velmar::http
