#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "common/json_read.hpp"
#include "launcher/http/client.hpp"
#include "launcher/http/tls_trust.hpp"
#include "launcher/platform/environment.hpp"

namespace velmar::http {
namespace {

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

struct UrlParts {
    std::string scheme, host, port;
};

// C0 controls, DEL, and the C1 controls U+0080-U+009F in their UTF-8 form.
bool has_control_char(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7f) return true;
        if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(s[i + 1]) <= 0x9f)
            return true;
    }
    return false;
}

// The URL for an error text: control characters as %XX, so a NUL cannot cut the text short.
std::string printable_url(std::string_view url) {
    std::string out;
    for (char c : url) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
        else out += c;
    }
    return out;
}

// Parses an absolute http(s) URL; none when it does not parse or has another scheme. A control
// character (a NUL above all, which would cut the text where libcurl reads it) makes it unusable.
std::optional<UrlParts> parse_url(const std::string& url) {
    if (url.empty() || has_control_char(url)) return std::nullopt;
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> h(curl_url(), curl_url_cleanup);
    if (!h || curl_url_set(h.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
    auto part = [&](CURLUPart p, unsigned flags) -> std::string {
        char* out = nullptr;
        if (curl_url_get(h.get(), p, &out, flags) != CURLUE_OK || !out) return {};
        std::string s(out);
        curl_free(out);
        return s;
    };
    UrlParts parts{part(CURLUPART_SCHEME, 0), part(CURLUPART_HOST, 0), part(CURLUPART_PORT, CURLU_DEFAULT_PORT)};
    std::transform(parts.scheme.begin(), parts.scheme.end(), parts.scheme.begin(), ::tolower);
    std::transform(parts.host.begin(), parts.host.end(), parts.host.begin(), ::tolower);
    if (parts.scheme != "http" && parts.scheme != "https") return std::nullopt;
    if (parts.host.empty()) return std::nullopt;
    return parts;
}

bool same_origin(const UrlParts& a, const UrlParts& b) {
    return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

std::size_t write_body(char* data, std::size_t size, std::size_t n, void* user) {
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
}

}  // namespace

// ---- ApiError ----------------------------------------------------------------------------

std::string ApiError::display() const {
    switch (kind_) {
        case Kind::Network: return "network error: " + detail_;
        case Kind::Status: return fmt::format("server returned {}: {}", status_, body_);
        case Kind::Json: return "invalid JSON response";
    }
    return {};
}

std::string ApiError::log_text() const {
    if (kind_ == Kind::Status)
        return fmt::format("server returned {}: {}", status_, log::bounded_text(log::redact_body_text(body_)));
    return display();
}

std::string ApiError::debug() const {
    switch (kind_) {
        case Kind::Network: return "Network(" + detail_ + ")";
        case Kind::Status:
            return fmt::format("Status {{ status: {}, body: {} }}", status_,
                               nlohmann::json(log::bounded_text(log::redact_body_text(body_)))
                                   .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        case Kind::Json: return "Json(" + detail_ + ")";
    }
    return {};
}

// ---- proxies -----------------------------------------------------------------------------

// ---- client ------------------------------------------------------------------------------

struct HttpClient::Impl {
    CURLSH* share = nullptr;
    std::mutex locks[CURL_LOCK_DATA_LAST];
    std::mutex pool_mutex;
    std::vector<CURL*> pool;

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Impl*>(user)->locks[data].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) { static_cast<Impl*>(user)->locks[data].unlock(); }

    CURL* acquire() {
        {
            std::lock_guard lk(pool_mutex);
            if (!pool.empty()) {
                CURL* e = pool.back();
                pool.pop_back();
                return e;
            }
        }
        return curl_easy_init();
    }
    void release(CURL* e) {
        std::lock_guard lk(pool_mutex);
        pool.push_back(e);
    }
};

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)), impl_(new Impl) {
    global_init();
    impl_->share = curl_share_init();
    curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
    curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
    curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_);
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

HttpClient::~HttpClient() {
    for (CURL* e : impl_->pool) curl_easy_cleanup(e);
    curl_share_cleanup(impl_->share);
    delete impl_;
}

ApiRequest HttpClient::request(Method method, std::string url) { return ApiRequest(this, method, std::move(url)); }

HttpClient& shared_http_client() {
    // Never destroyed: detached tasks may still use it while the process exits.
    static HttpClient* client = [] {
        HttpClientOptions o;
        o.user_agent = user_agent();
        o.proxy = ProxyConfig::from_env();
        return new HttpClient(std::move(o));
    }();
    return *client;
}

ApiRequest api_request(Method method, std::string_view path) {
    return shared_http_client().request(method, join_url(website_base(), path));
}

// ---- requests ----------------------------------------------------------------------------

ApiRequest::ApiRequest(HttpClient* client, Method method, std::string url)
    : client_(client), method_(method), url_(std::move(url)) {}

ApiRequest& ApiRequest::header(std::string name, std::string value) {
    headers_.emplace_back(std::move(name), std::move(value));
    return *this;
}

ApiRequest& ApiRequest::bearer(std::string_view token) {
    return header("Authorization", "Bearer " + std::string(token));
}

ApiRequest& ApiRequest::json(const nlohmann::json& body) {
    body_ = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return header("Content-Type", "application/json");
}

ApiRequest& ApiRequest::timeout(std::chrono::milliseconds total) {
    timeout_ = total;
    return *this;
}

ApiResult<Reply> ApiRequest::send() const {
    using Clock = std::chrono::steady_clock;
    const auto& opt = client_->options();
    const auto deadline = Clock::now() + timeout_.value_or(opt.total_timeout);

    std::string url = url_;
    auto parts = parse_url(url);
    if (!parts) return ApiError::network(url.empty() ? "builder error" : "builder error for url (" + printable_url(url) + ")");

    Method method = method_;
    auto headers = headers_;
    auto body = body_;

    for (int hop = 0;; ++hop) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return ApiError::network("error sending request for url (" + url + "): operation timed out");

        CURL* e = client_->impl_->acquire();
        if (!e) return ApiError::network("builder error: building the HTTP client failed");
        curl_easy_reset(e);
        char errbuf[CURL_ERROR_SIZE] = {0};
        std::string received;
        curl_slist* list = nullptr;
        for (const auto& [k, v] : headers) list = curl_slist_append(list, (k + ": " + v).c_str());
        // Our body is JSON; libcurl's automatic "Expect: 100-continue" only adds a round trip.
        list = curl_slist_append(list, "Expect:");

        curl_easy_setopt(e, CURLOPT_URL, url.c_str());
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        apply_tls_trust(e);
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(e, CURLOPT_SHARE, client_->impl_->share);
        curl_easy_setopt(e, CURLOPT_USERAGENT, opt.user_agent.c_str());
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opt.connect_timeout.count()));
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);  // followed below, with our own rules
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
        // An explicit (possibly empty) proxy: libcurl must not consult the environment itself.
        std::string proxy = opt.proxy.proxy_for(url);
        curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
        curl_easy_setopt(e, CURLOPT_NOPROXY, opt.proxy.no_proxy.c_str());
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &write_body);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &received);
        if (method == Method::Post) {
            curl_easy_setopt(e, CURLOPT_POST, 1L);
            const std::string& b = body ? *body : std::string();
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(b.size()));
            curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, b.c_str());
        } else {
            curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        }

        CURLcode rc = curl_easy_perform(e);
        long code = 0;
        curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
        std::string location;
        if (char* loc = nullptr; curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &loc) == CURLE_OK && loc) location = loc;
        std::string cause = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
        curl_slist_free_all(list);
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
        client_->impl_->release(e);

        if (rc != CURLE_OK) {
            if (code > 0) {
                // The status line came, the body did not come whole.
                Reply r{static_cast<std::uint16_t>(code), {}, "error decoding response body: " + cause, url};
                return r;
            }
            return ApiError::network("error sending request for url (" + url + "): " + cause);
        }

        bool redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
        if (!redirect || location.empty()) return Reply{static_cast<std::uint16_t>(code), std::move(received), std::nullopt, url};

        if (hop >= opt.max_redirects)
            return ApiError::network("error following redirect for url (" + url + "): too many redirects");
        auto step = detail::check_redirect(url, location);
        if (step.error) return ApiError::network("error following redirect for url (" + printable_url(location) + "): " + *step.error);
        if (!step.same_origin) {
            // Credentials stay with the origin they were given for.
            std::erase_if(headers, [](const auto& h) { return iequals(h.first, "authorization") || iequals(h.first, "cookie"); });
        }
        if (method == Method::Post && (code == 301 || code == 302 || code == 303)) {
            method = Method::Get;
            body.reset();
            std::erase_if(headers, [](const auto& h) { return iequals(h.first, "content-type"); });
        }
        url = std::move(location);
    }
}

// ---- replies -----------------------------------------------------------------------------

namespace detail {

RedirectStep check_redirect(const std::string& from, const std::string& location) {
    auto a = parse_url(from);
    auto b = parse_url(location);
    if (!a || !b) return {"unsupported URL", false};
    if (a->scheme == "https" && b->scheme == "http") return {"refusing a downgrade from https to http", false};
    return {std::nullopt, same_origin(*a, *b)};
}

template <class J>
ApiResult<J> parse_reply_as(const Reply& reply) {
    if (reply.status < 200 || reply.status > 299)
        return ApiError::status(reply.status, reply.body_error ? std::string() : reply.body);
    if (reply.status == 204) return J(nullptr);
    if (reply.body_error) return ApiError::network(*reply.body_error);
    if (reply.body.empty()) return ApiError::network("error decoding response body: empty body");
    JsonRead<J> read;
    if constexpr (std::is_same_v<J, nlohmann::ordered_json>) read = read_ordered_json(reply.body);
    else read = read_json(reply.body);
    if (!read.ok()) {
        // The reader's own text quotes the body; only the position goes into the error.
        return ApiError::network(read.error.too_deep
                                     ? fmt::format("error decoding response body: nesting deeper than {} levels", kJsonMaxDepth)
                                     : fmt::format("error decoding response body: invalid JSON at byte {}", read.error.offset));
    }
    if (log::enabled(log::Level::Debug, kLogModule)) {
        log::debug(kLogModule, "api response",
                   {{"target", "network"},
                    {"status", reply.status},
                    {"body", log::redact_value(*read.value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)}});
    }
    return std::move(*read.value);
}

template ApiResult<nlohmann::json> parse_reply_as<nlohmann::json>(const Reply&);
template ApiResult<nlohmann::ordered_json> parse_reply_as<nlohmann::ordered_json>(const Reply&);

}  // namespace detail

}  // namespace velmar::http
