#pragma once
// The delivery endpoint's HTTP client: plain GETs into memory with libcurl, separate from the website
// client (no User-Agent of ours, no bearer). Thread-safe; idle connections are kept for reuse.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "common/error.hpp"

namespace velmar::game {

class TokenBucket;

struct DownloadClientOptions {
    std::chrono::milliseconds connect_timeout{0};  // 0: libcurl's default
    std::chrono::milliseconds total_timeout{0};    // 0: none
    // Abort a transfer that stays below this many bytes per second for low_speed_time (0: never).
    long low_speed_limit = 0;
    std::chrono::seconds low_speed_time{0};
    // Abort a transfer that receives no byte for this long, however long it has run (0: never).
    std::chrono::milliseconds stall_timeout{0};
};

struct GetOptions {
    // A larger body is cut off and the request fails.
    std::uint64_t max_body = std::numeric_limits<std::uint64_t>::max();
    // Set from elsewhere to abort the transfer in flight.
    const std::atomic<bool>* cancel = nullptr;
    // Set to true when the failure came before any reply arrived (request not sent or not answered).
    bool* no_reply = nullptr;
    // The run's cap: the body's bytes are drawn from it as they arrive, and the transfer waits for them
    // (time that never counts as a stall).
    TokenBucket* bucket = nullptr;
};

class DownloadClient {
public:
    explicit DownloadClient(DownloadClientOptions options = {});
    ~DownloadClient();
    DownloadClient(const DownloadClient&) = delete;
    DownloadClient& operator=(const DownloadClient&) = delete;

    // Blocking GET; the body of a final status below 400. A 4xx/5xx status fails with
    // "HTTP status {} for {}" without reading the body; a stall with "no data received for {} s from {}". `shown_url` is the only form of the URL that
    // any error text carries (the request URL may hold a token).
    Result<std::string> get(const std::string& url, const std::string& shown_url, const GetOptions& options = {});
    // The same into `body`, whose earlier content goes and whose capacity is kept: a buffer used again
    // for object after object is not paged in anew each time.
    Status get_into(const std::string& url, const std::string& shown_url, std::string& body, const GetOptions& options = {});

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmar::game
