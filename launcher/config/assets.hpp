#pragma once
// The embedded page files: every file of launcher/ui/ and of the page files made at build time,
// each stored as one brotli stream, with the script hashes the page's content-security policy needs.
// The build step (scripts/ui-assets/embed.py) writes one pack; the program carries it as static data
// (target velmar_ui_assets, embedded_assets()) and parses it once at start.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace velmar::config {

// The origin the page is served from: scheme "velmar", host "app".
inline constexpr std::string_view kPageScheme = "velmar";
inline constexpr std::string_view kPageHost = "app";
inline constexpr std::string_view kPageOrigin = "velmar://app";

// What a stored HTML page carries in place of a style element's nonce (and a script's, when one asks
// for it); each serve replaces every occurrence with a fresh random number.
inline constexpr std::string_view kStyleNoncePlaceholder = "__VELMAR_STYLE_NONCE__";
inline constexpr std::string_view kScriptNoncePlaceholder = "__VELMAR_SCRIPT_NONCE__";

// MIME type by file extension ("text/html", "text/javascript", "image/webp", ...);
// "application/octet-stream" for an unknown one.
std::string_view mime_type_for(std::string_view path);

// Whether the path names an HTML page (".html" or ".htm", any case).
bool is_html_path(std::string_view path);

// One answered request.
struct Asset {
    std::string key;                  // the table key that answered, e.g. "/index.html"
    std::string mime;                 // mime_type_for(key)
    std::vector<std::uint8_t> bytes;  // decompressed stored form
};

class AssetTable {
public:
    AssetTable() = default;

    // Parses a pack written by the embed step. Errors: "asset pack: {}".
    static Result<AssetTable> from_pack(std::span<const std::uint8_t> pack);

    // Every key ("/app/main.js", ...), sorted.
    std::vector<std::string> keys() const;
    bool contains(std::string_view key) const { return entries_.count(std::string(key)) != 0; }

    // The stored bytes of exactly this key, decompressed anew on every call; none when absent.
    std::optional<std::vector<std::uint8_t>> get(std::string_view key) const;

    // A request path (as in the URL: may be percent-encoded, with or without a leading "/"), looked up
    // with exactly one leading "/" (so "//app/main.js" is not "/app/main.js"): empty means "index.html"; a missing path falls back to path + ".html", then path + "/index.html",
    // then "index.html" (each fallback logged at debug level). None when nothing answers.
    std::optional<Asset> lookup(std::string_view request_path) const;

    // The hash sources ("'sha256-...'") of every .js and .mjs file, in key order.
    const std::vector<std::string>& script_hashes() const { return script_hashes_; }
    // The inline-script hash sources of an HTML page; none for a key that is not a page.
    const std::vector<std::string>* page_hashes(std::string_view key) const;
    // What a page's policy adds to "script-src": the script-file hashes, then the page's own
    // (nothing at all for a key without a page entry).
    std::vector<std::string> hashes_for(std::string_view key) const;

private:
    struct Entry {
        std::vector<std::uint8_t> compressed;
        std::uint64_t size = 0;  // decompressed length
    };
    std::map<std::string, Entry, std::less<>> entries_;
    std::vector<std::string> script_hashes_;
    std::map<std::string, std::vector<std::string>, std::less<>> page_hashes_;
};

// A content-security policy taken apart into its directives, each a name and its sources in order.
struct PolicyDirective {
    std::string name;
    std::vector<std::string> sources;
};
std::vector<PolicyDirective> parse_policy(std::string_view policy);
// Directives joined by "; ", each name followed by its sources, single spaces between.
std::string format_policy(const std::vector<PolicyDirective>& directives);

// An HTML page as served: every nonce placeholder replaced by a fresh random number, the configured
// policy extended with those nonces and the page's hashes (script-src and style-src; "'self'" put first
// when the directive gets anything and lacks it), and that policy delivered as
// <meta http-equiv="Content-Security-Policy" content="..."> as the first element of head.
struct ServedPage {
    std::vector<std::uint8_t> html;
    std::string policy;
};
ServedPage serve_page(std::string_view stored_html, const std::vector<std::string>& script_hashes,
                      std::string_view configured_policy);

// The embedded asset table of this build; defined by the velmar_ui_assets library.
AssetTable embedded_assets();

}  // namespace velmar::config
