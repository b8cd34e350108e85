#include "launcher/updater/fetch.hpp"
#include "launcher/http/tls_trust.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include <curl/curl.h>
#include <fmt/format.h>

namespace velmar::updater {

namespace {

struct Transfer {
    const FetchRequest* req = nullptr;
    FetchResponse resp;
    std::string server_reason;
    std::optional<std::string> abort_reason;
    CURL* handle = nullptr;
};

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

bool is_2xx(long status) { return status >= 200 && status < 300; }

size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
        // A new response (after a redirect or a 100 Continue): forget the previous one's headers.
        t->resp.content_length.reset();
        t->server_reason.clear();
        auto sp1 = line.find(' ');
        if (sp1 != std::string_view::npos) {
            auto rest = line.substr(sp1 + 1);
            auto sp2 = rest.find(' ');
            if (sp2 != std::string_view::npos) t->server_reason = std::string(trim(rest.substr(sp2 + 1)));
        }
        return size * n;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        std::string name(trim(line.substr(0, colon)));
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        if (name == "content-length") {
            auto value = trim(line.substr(colon + 1));
            std::uint64_t v = 0;
            auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
            if (!value.empty() && ec == std::errc() && ptr == value.data() + value.size())
                t->resp.content_length = v;
        }
        return size * n;
    }
    if (trim(line).empty()) {
        // End of this response's headers: refuse an oversized body before reading any of it.
        auto cap = t->req->limits.max_body;
        if (cap && t->resp.content_length && *t->resp.content_length > cap) {
            t->abort_reason = fmt::format("update package too large: {} bytes (limit {} bytes)",
                                          *t->resp.content_length, cap);
            return 0;
        }
    }
    return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    auto len = size * n;
    auto cap = t->req->limits.max_body;
    if (cap && t->resp.body.size() + len > cap) {
        t->abort_reason = fmt::format("update package too large: more than {} bytes", cap);
        return CURL_WRITEFUNC_ERROR;
    }
    t->resp.body.append(data, len);
    return len;
}

struct CurlGlobal {
    CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

// libcurl's built-in CA bundle file, or none.
std::optional<std::string> default_ca_bundle() {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    char* path = nullptr;
    if (!curl || curl_easy_getinfo(curl.get(), CURLINFO_CAINFO, &path) != CURLE_OK || !path) return std::nullopt;
    return std::string(path);
}

}  // namespace

Result<std::string> ca_bundle_with(const std::optional<std::string>& bundle_file, std::string_view extra_pem) {
    std::string bundle;
    if (auto file = bundle_file ? bundle_file : default_ca_bundle()) {
        std::error_code ec;
        // A system that keeps its authorities in a hashed folder only has no bundle file; that folder still counts.
        if (bundle_file || std::filesystem::exists(*file, ec)) {
            std::ifstream in(*file, std::ios::binary);
            std::ostringstream text;
            text << in.rdbuf();
            if (!in) return Error(fmt::format("error building request: cannot read the CA bundle {}", *file));
            bundle = std::move(text).str();
        }
    }
    if (!bundle.empty() && bundle.back() != '\n') bundle += '\n';
    bundle.append(extra_pem);
    return bundle;
}

Result<ClientTrust> ClientTrust::make(const std::optional<std::string>& ca_file, const std::optional<std::string>& extra_pem) {
    ClientTrust t;
    if (extra_pem) {
        auto text = ca_bundle_with(ca_file ? ca_file : http::trusted_ca_file(), *extra_pem);
        if (!text) return std::move(text).error();
        t.bundle_ = std::move(text).value();
    } else {
        t.ca_file_ = ca_file;
    }
    return t;
}

Status ClientTrust::apply(CURL* handle) const {
    if (bundle_) {
        // A blob replaces the bundle file, hence the file's certificates inside it.
        curl_blob blob{const_cast<char*>(bundle_->data()), bundle_->size(), CURL_BLOB_NOCOPY};
        if (curl_easy_setopt(handle, CURLOPT_CAINFO_BLOB, &blob) != CURLE_OK)
            return Error("error building request: the CA bundle was refused");
    } else if (ca_file_) {
        curl_easy_setopt(handle, CURLOPT_CAINFO, ca_file_->c_str());
    } else {
        http::apply_tls_trust(handle);
    }
    return {};
}

std::string canonical_reason(long status) {
    switch (status) {
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 413: return "Payload Too Large";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return "";
    }
}

Result<FetchResponse> fetch(const FetchRequest& request) {
    static CurlGlobal global;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) return Error("error building request: curl initialisation failed");

    Transfer t;
    t.req = &request;
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, ("Accept: " + request.accept).c_str());
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_guard(headers, &curl_slist_free_all);

    // Progress is reported per chunk as it is appended, so the callback sees each piece once.
    struct ChunkSink {
        static size_t write(char* data, size_t size, size_t n, void* user) {
            auto* t = static_cast<Transfer*>(user);
            auto before = t->resp.body.size();
            auto r = on_body(data, size, n, user);
            if (r == size * n && t->req->on_chunk) {
                long code = 0;
                curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &code);
                if (is_2xx(code)) t->req->on_chunk(t->resp.body.size() - before, t->resp.content_length);
            }
            return r;
        }
    };

    CURL* h = curl.get();
    t.handle = h;
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_USERAGENT, request.user_agent.c_str());
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.limits.connect_timeout.count()));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.limits.stall_timeout.count()));
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &ChunkSink::write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    auto trust = ClientTrust::make(request.ca_file, request.extra_ca_pem);
    if (!trust) return std::move(trust).error();
    if (auto ok = trust->apply(h); !ok) return std::move(ok).error();

    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    CURLcode rc = curl_easy_perform(h);
    if (t.abort_reason) return Error(*t.abort_reason);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &t.resp.status);
    if (rc != CURLE_OK) {
        std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
        return Error(fmt::format("error sending request for url ({}): {}", request.url, detail));
    }
    auto reason = canonical_reason(t.resp.status);
    t.resp.reason = reason.empty() ? t.server_reason : reason;
    return std::move(t.resp);
}

}  // namespace velmar::updater
