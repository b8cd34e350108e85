/*
 * Serves the launcher's interface files from one packed block of brotli-compressed data. from_pack
 * checks the container and copies the entries out; lookup turns a request path into a stored key
 * and decompresses that file anew on each call. For an HTML page, hashes_for supplies the script
 * hashes, and serve_page combines them with fresh nonces into a Content-Security-Policy. That
 * policy is both returned and written into the page, so the two copies agree.
 */
#include "launcher/config/assets.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

#include <brotli/decode.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include "common/text.hpp"
#include "launcher/logging/log.hpp"

namespace velmar::config {
namespace {

constexpr std::string_view kLogModule = "velmar_launcher_lib::config";
// The magic is followed by a four-byte little-endian header length, the JSON header and then the
// compressed data. Entry offsets count from the start of that data, not of the pack.
constexpr std::string_view kMagic = "VUIPACK1";

std::string_view extension(std::string_view path) {
    // A dot inside a folder name does not count: "/v1.2/readme" has no extension.
    const auto slash = path.rfind('/');
    const auto dot = path.rfind('.');
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
    return path.substr(dot + 1);
}

Error pack_error(std::string what) { return Error("asset pack: " + std::move(what)); }

std::string fresh_nonce() {
    // sodium_init must run before random bytes are drawn. It returns 1 when the library was
    // already set up, so only negative values mean failure.
    static const bool ready = sodium_init() >= 0;
    (void)ready;
    std::uint64_t n = 0;
    randombytes_buf(&n, sizeof n);
    // Decimal digits need no escaping in HTML or in the policy.
    return std::to_string(n);
}

// Replaces every occurrence of the placeholder with its own fresh nonce; returns the nonces used.
std::vector<std::string> replace_placeholders(std::string& html, std::string_view placeholder) {
    std::vector<std::string> nonces;
    std::size_t pos = 0;
    while ((pos = html.find(placeholder, pos)) != std::string::npos) {
        nonces.push_back(fresh_nonce());
        html.replace(pos, placeholder.size(), nonces.back());
        // Continues behind the inserted nonce, so new text is not searched again.
        pos += nonces.back().size();
    }
    return nonces;
}

void extend_directive(std::vector<PolicyDirective>& policy, std::string_view name,
                      const std::vector<std::string>& nonces, const std::vector<std::string>& hashes) {
    // With nothing to add the policy stays untouched. Creating an empty directive would matter,
    // because a script-src takes the place of default-src for scripts.
    if (nonces.empty() && hashes.empty()) return;
    auto it = std::find_if(policy.begin(), policy.end(), [&](const auto& d) { return d.name == name; });
    if (it == policy.end()) {
        policy.push_back(PolicyDirective{std::string(name), {}});
        // push_back may move the vector's storage, so the iterator has to be taken anew.
        it = std::prev(policy.end());
    }
    for (const auto& n : nonces) it->sources.push_back("'nonce-" + n + "'");
    // Hashes go in unchanged, unlike nonces, so they must already be complete quoted sources.
    for (const auto& h : hashes) it->sources.push_back(h);
    // A newly made directive no longer inherits from default-src, so without 'self' the page's own
    // files would be blocked.
    if (std::find(it->sources.begin(), it->sources.end(), "'self'") == it->sources.end())
        it->sources.insert(it->sources.begin(), "'self'");
}

// Position just after the opening tag named `name` ("<head>", "<head lang=...>"), or npos.
std::size_t after_open_tag(const std::string& html, std::string_view name) {
    // The search runs on a lower-case copy, while the returned position is used in the original.
    // `name` itself must be given in lower case.
    const std::string low = ascii_lower(html);
    const std::string open = "<" + std::string(name);
    std::size_t pos = 0;
    while ((pos = low.find(open, pos)) != std::string::npos) {
        const std::size_t next = pos + open.size();
        // The next character must end the tag name, otherwise "<head" would also match "<header>".
        if (next < low.size() && (low[next] == '>' || low[next] == '/' || std::isspace(static_cast<unsigned char>(low[next])))) {
            const auto end = low.find('>', next);
            return end == std::string::npos ? std::string::npos : end + 1;
        }
        pos = next;
    }
    return std::string::npos;
}

}  // namespace

std::string_view mime_type_for(std::string_view path) {
    static const std::pair<std::string_view, std::string_view> kTypes[] = {
        {"html", "text/html"},        {"htm", "text/html"},          {"js", "text/javascript"},
        {"mjs", "text/javascript"},   {"css", "text/css"},           {"json", "application/json"},
        {"md", "text/markdown"},      {"txt", "text/plain"},         {"svg", "image/svg+xml"},
        {"png", "image/png"},         {"webp", "image/webp"},        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},       {"gif", "image/gif"},          {"ico", "image/x-icon"},
        {"woff2", "font/woff2"},      {"woff", "font/woff"},         {"ttf", "font/ttf"},
        {"wasm", "application/wasm"}, {"map", "application/json"},
    };
    // Upper-case extensions match too; an unknown or missing one gets the generic binary type
    // below.
    const std::string ext = ascii_lower(extension(path));
    for (const auto& [e, type] : kTypes)
        if (e == ext) return type;
    return "application/octet-stream";
}

bool is_html_path(std::string_view path) {
    const std::string ext = ascii_lower(extension(path));
    return ext == "html" || ext == "htm";
}

Result<AssetTable> AssetTable::from_pack(std::span<const std::uint8_t> pack) {
    // The size test comes first, so the comparison and the four length bytes read below stay
    // within the pack.
    if (pack.size() < kMagic.size() + 4 || std::memcmp(pack.data(), kMagic.data(), kMagic.size()) != 0)
        return pack_error("not an asset pack");
    const std::uint8_t* p = pack.data() + kMagic.size();
    // Each byte is widened before the shift, since a high byte shifted by 24 would overflow an
    // int. The bytes 16, 1, 0, 0 give 16 + 256 = 272.
    const std::uint64_t header_len = std::uint64_t(p[0]) | std::uint64_t(p[1]) << 8 | std::uint64_t(p[2]) << 16 |
                                     std::uint64_t(p[3]) << 24;
    const std::size_t header_at = kMagic.size() + 4;
    // The first size test guarantees that this subtraction cannot wrap. Comparing against the
    // remainder also avoids adding an unchecked length.
    if (header_len > pack.size() - header_at) return pack_error("header runs past the end");
    const auto blobs = pack.subspan(header_at + header_len);

    nlohmann::json header;
    try {
        header = nlohmann::json::parse(pack.begin() + header_at, pack.begin() + header_at + header_len);
    } catch (const std::exception& e) {
        return pack_error(std::string("bad header: ") + e.what());
    }
    AssetTable table;
    try {
        for (const auto& e : header.at("entries")) {
            auto key = e.at("key").get<std::string>();
            const auto offset = e.at("offset").get<std::uint64_t>();
            const auto length = e.at("length").get<std::uint64_t>();
            // lookup builds its keys with a leading slash, so a key without one could never be
            // found.
            if (key.empty() || key.front() != '/') return pack_error("bad key " + key);
            // Testing the offset first keeps the subtraction from wrapping. With 100 bytes of
            // data, offset 90 and length 20, the remainder is 10 and the entry is refused.
            if (offset > blobs.size() || length > blobs.size() - offset) return pack_error("entry " + key + " runs past the end");
            Entry entry;
            // The bytes are copied, so the table does not depend on the pack's memory afterwards.
            entry.compressed.assign(blobs.begin() + offset, blobs.begin() + offset + length);
            // The decompressed size; get() allocates exactly this much and checks it against the
            // result.
            entry.size = e.at("size").get<std::uint64_t>();
            // The key may already have been moved from when the insertion fails, so the message
            // reads it from the header again.
            if (!table.entries_.emplace(std::move(key), std::move(entry)).second)
                return pack_error("key " + e.at("key").get<std::string>() + " twice");
        }
        table.script_hashes_ = header.at("script_hashes").get<std::vector<std::string>>();
        for (const auto& [page, hashes] : header.at("page_hashes").items()) {
            if (!table.entries_.count(page)) return pack_error("page hashes of missing page " + page);
            table.page_hashes_[page] = hashes.get<std::vector<std::string>>();
        }
    } catch (const std::exception& e) {
        // A missing field or a wrong type throws in the JSON library and ends here; the
        // half-filled table is dropped.
        return pack_error(std::string("bad header: ") + e.what());
    }
    return table;
}

std::vector<std::string> AssetTable::keys() const {
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (const auto& [k, _] : entries_) out.push_back(k);
    return out;
}

std::optional<std::vector<std::uint8_t>> AssetTable::get(std::string_view key) const {
    const auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    std::vector<std::uint8_t> out(it->second.size);
    std::size_t out_size = out.size();
    const auto& in = it->second.compressed;
    // Data longer than the recorded size fails for lack of room, and shorter data is caught by the
    // size comparison. The caller sees nullopt as for a missing key, so only the log tells them
    // apart.
    if (BrotliDecoderDecompress(in.size(), in.data(), &out_size, out.data()) != BROTLI_DECODER_RESULT_SUCCESS ||
        out_size != out.size()) {
        log::error(kLogModule, "embedded asset does not decompress", log::target_fields("assets", {{"path", key}}));
        return std::nullopt;
    }
    return out;
}

std::optional<Asset> AssetTable::lookup(std::string_view request_path) const {
    std::string path = percent_decode(request_path);
    // Exactly one leading "/" is the table's: "//app/main.js" names no file of it.
    if (path.starts_with('/')) path.erase(0, 1);
    if (path.empty()) path = "index.html";
    const std::string key = "/" + path;
    // A request for "/settings" tries "/settings", "/settings.html", "/settings/index.html" and
    // finally "/index.html", which lets routes handled inside the page load the main page. The
    // MIME type follows the file that was found, not the request.
    const std::string candidates[] = {key, key + ".html", key + "/index.html", "/index.html"};
    for (std::size_t i = 0; i < std::size(candidates); ++i) {
        if (!contains(candidates[i])) continue;
        if (i > 0)
            log::debug(kLogModule, "asset not found, using fallback",
                       log::target_fields("assets", {{"path", key}, {"fallback", candidates[i]}}));
        auto bytes = get(candidates[i]);
        // A stored file that does not decompress ends the search; later candidates are not tried
        // in its place.
        if (!bytes) return std::nullopt;
        return Asset{candidates[i], std::string(mime_type_for(candidates[i])), std::move(*bytes)};
    }
    return std::nullopt;
}

// The pointer leads into the table and is valid only while the table exists and keeps that entry.
const std::vector<std::string>* AssetTable::page_hashes(std::string_view key) const {
    const auto it = page_hashes_.find(key);
    return it == page_hashes_.end() ? nullptr : &it->second;
}

std::vector<std::string> AssetTable::hashes_for(std::string_view key) const {
    const auto* own = page_hashes(key);
    // Without a list of its own a page gets no hashes at all, not even the shared ones. A list
    // that is present but empty still brings in the shared hashes.
    if (!own) return {};
    std::vector<std::string> out = script_hashes_;
    out.insert(out.end(), own->begin(), own->end());
    return out;
}

std::vector<PolicyDirective> parse_policy(std::string_view policy) {
    std::vector<PolicyDirective> out;
    std::size_t start = 0;
    while (start <= policy.size()) {
        // The last part has no semicolon after it; min turns npos into the end of the text.
        const auto end = std::min(policy.find(';', start), policy.size());
        const auto part = policy.substr(start, end - start);
        PolicyDirective d;
        std::size_t i = 0;
        while (i < part.size()) {
            while (i < part.size() && std::isspace(static_cast<unsigned char>(part[i]))) ++i;
            std::size_t j = i;
            while (j < part.size() && !std::isspace(static_cast<unsigned char>(part[j]))) ++j;
            if (j > i) {
                // The first word of a part is the directive's name and the rest are its sources.
                // Parts without words, as after a trailing semicolon, are dropped.
                if (d.name.empty()) d.name = std::string(part.substr(i, j - i));
                else d.sources.emplace_back(part.substr(i, j - i));
            }
            i = j;
        }
        if (!d.name.empty()) out.push_back(std::move(d));
        start = end + 1;
    }
    return out;
}

// Writes the form parse_policy reads, with spacing evened out: "a  b ;; c" parsed and formatted
// again gives "a b; c".
std::string format_policy(const std::vector<PolicyDirective>& directives) {
    std::string out;
    for (const auto& d : directives) {
        if (!out.empty()) out += "; ";
        out += d.name;
        for (const auto& s : d.sources) out += " " + s;
    }
    return out;
}

ServedPage serve_page(std::string_view stored_html, const std::vector<std::string>& script_hashes,
                      std::string_view configured_policy) {
    std::string html(stored_html);
    // Nonces are drawn before the policy is built, because it must list every one of them. Each
    // call draws new ones, so the returned HTML belongs with the policy returned beside it.
    const auto script_nonces = replace_placeholders(html, kScriptNoncePlaceholder);
    const auto style_nonces = replace_placeholders(html, kStyleNoncePlaceholder);
    auto directives = parse_policy(configured_policy);
    extend_directive(directives, "script-src", script_nonces, script_hashes);
    extend_directive(directives, "style-src", style_nonces, {});
    ServedPage page;
    page.policy = format_policy(directives);

    // The attribute is in double quotes, so the single quotes around sources such as 'self' can
    // stay as they are.
    const std::string meta =
        "<meta http-equiv=\"Content-Security-Policy\" content=\"" + html_escape(page.policy, HtmlQuotes::double_only) + "\">";
    // A policy in a meta tag governs only what comes after it, so it goes directly behind the
    // opening head tag.
    if (auto at = after_open_tag(html, "head"); at != std::string::npos) {
        html.insert(at, meta);
    } else if (auto at_html = after_open_tag(html, "html"); at_html != std::string::npos) {
        html.insert(at_html, "<head>" + meta + "</head>");
    } else {
        // Without head and html tags the new head goes behind a leading doctype, which must stay
        // first or browsers switch to quirks mode. If the doctype is never closed, the head is
        // added at the end.
        std::size_t at_doc = 0;
        if (ascii_lower(html.substr(0, 9)) == "<!doctype") {
            const auto end = html.find('>');
            at_doc = end == std::string::npos ? html.size() : end + 1;
        }
        html.insert(at_doc, "<head>" + meta + "</head>");
    }
    page.html.assign(html.begin(), html.end());
    return page;
}

}  // namespace velmar::config
