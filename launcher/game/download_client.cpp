#include "launcher/game/download_client.hpp"
#include "launcher/game/bandwidth.hpp"
#include "launcher/http/tls_trust.hpp"

#include <curl/curl.h>

#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace velmar::game {

namespace {

void curl_global() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
    CURL* easy = nullptr;
    std::string& body;
    std::uint64_t max_body = 0;
    bool too_large = false;
    bool status_error = false;
    const std::atomic<bool>* cancel = nullptr;
    bool cancelled = false;
    TokenBucket* bucket = nullptr;
    // Stall watch: the time the received byte count last changed.
    std::chrono::steady_clock::duration stall_timeout{0};
    std::chrono::steady_clock::time_point last_progress{};
    curl_off_t last_received = -1;
    bool stalled = false;
};

bool is_cancelled(const Transfer& t) { return t.cancel && t.cancel->load(std::memory_order_relaxed); }

// Waits until the bucket lets n more bytes through; false when the transfer was cancelled meanwhile.
// Runs on the thread that runs the transfer and holds no lock while it sleeps.
bool pace(Transfer& t, std::size_t n) {
    if (!t.bucket || n == 0) return true;
    const auto asked = std::chrono::steady_clock::now();
    const auto until = asked + t.bucket->take(n, asked);
    for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
        if (is_cancelled(t)) return false;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(50)));
    }
    // The stall watch starts again: the time spent waiting for the cap was the run's own doing.
    t.last_progress = std::chrono::steady_clock::now();
    return true;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 400) {  // the body of an error status is not read
        t->status_error = true;
        return 0;
    }
    if (n > t->max_body - t->body.size()) {
        t->too_large = true;
        return 0;
    }
    // One buffer of the announced size: grown piece by piece it would pass through twice that.
    curl_off_t announced = -1;
    if (t->body.empty() && curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
        announced > 0 && static_cast<std::uint64_t>(announced) <= t->max_body)
        t->body.reserve(static_cast<std::size_t>(announced));
    if (!pace(*t, n)) {
        t->cancelled = true;
        return 0;
    }
    t->body.append(data, n);
    return n;
}

// libcurl calls this about once a second even while nothing arrives.
int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (is_cancelled(*t)) return 1;
    if (t->stall_timeout.count() > 0) {
        const auto now = std::chrono::steady_clock::now();
        if (received != t->last_received) {
            t->last_received = received;
            t->last_progress = now;
        } else if (now - t->last_progress >= t->stall_timeout) {
            t->stalled = true;
            return 1;
        }
    }
    return 0;
}

// libcurl's messages name hosts, not whole URLs, but never let the request URL through.
std::string scrub(std::string text, const std::string& url, const std::string& shown) {
    if (url == shown || url.empty()) return text;
    for (std::size_t at; (at = text.find(url)) != std::string::npos;) text.replace(at, url.size(), shown);
    return text;
}

}  // namespace

struct DownloadClient::Impl {
    DownloadClientOptions options;
    std::mutex mutex;
    std::vector<CURL*> idle;  // handles keep their connections between requests

    CURL* take() {
        {
            std::lock_guard<std::mutex> g(mutex);
            if (!idle.empty()) {
                CURL* h = idle.back();
                idle.pop_back();
                return h;
            }
        }
        return curl_easy_init();
    }
    void give_back(CURL* h) {
        std::lock_guard<std::mutex> g(mutex);
        idle.push_back(h);
    }
};

DownloadClient::DownloadClient(DownloadClientOptions options) : impl_(std::make_unique<Impl>()) {
    curl_global();
    impl_->options = options;
}

DownloadClient::~DownloadClient() {
    for (CURL* h : impl_->idle) curl_easy_cleanup(h);
}

Result<std::string> DownloadClient::get(const std::string& url, const std::string& shown_url, const GetOptions& options) {
    std::string body;
    VELMAR_CHECK(get_into(url, shown_url, body, options));
    return body;
}

Status DownloadClient::get_into(const std::string& url, const std::string& shown_url, std::string& body,
                                const GetOptions& options) {
    CURL* easy = impl_->take();
    if (!easy) return Error("could not create an HTTP transfer");
    curl_easy_reset(easy);

    body.clear();
    Transfer t{.easy = easy, .body = body};
    t.max_body = options.max_body;
    t.cancel = options.cancel;
    t.bucket = options.bucket;
    t.stall_timeout = impl_->options.stall_timeout;
    t.last_progress = std::chrono::steady_clock::now();
    char errbuf[CURL_ERROR_SIZE] = {0};

    const auto& o = impl_->options;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    http::apply_tls_trust(easy);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
    if (o.connect_timeout.count() > 0) curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
    if (o.total_timeout.count() > 0) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(o.total_timeout.count()));
    if (o.low_speed_limit > 0 && o.low_speed_time.count() > 0) {
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, o.low_speed_limit);
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(o.low_speed_time.count()));
    }
    if (options.max_body != std::numeric_limits<std::uint64_t>::max())
        curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_body));

    CURLcode rc = curl_easy_perform(easy);
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    impl_->give_back(easy);
    if (options.no_reply) *options.no_reply = rc != CURLE_OK && status == 0 && !t.too_large;

    if (t.status_error || (rc == CURLE_OK && status >= 400))
        return Error(fmt::format("HTTP status {} for {}", status, shown_url));
    if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED)
        return Error(fmt::format("response body exceeds {} bytes for {}", options.max_body, shown_url));
    if (rc == CURLE_ABORTED_BY_CALLBACK && t.stalled)
        return Error(fmt::format("no data received for {} s from {}",
                                 std::chrono::duration<double>(o.stall_timeout).count(), shown_url));
    if (rc == CURLE_ABORTED_BY_CALLBACK || t.cancelled) return Error("download cancelled");
    if (rc != CURLE_OK) {
        std::string text = errbuf[0] ? errbuf : curl_easy_strerror(rc);
        return Error(scrub(std::move(text), url, shown_url));
    }
    return {};
}

}  // namespace velmar::game
