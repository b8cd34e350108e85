#pragma once
// GETs from the delivery endpoint (objects, release manifests) on the HTTP engine: plain requests
// into memory, apart from the website's settings (no User-Agent of ours, no bearer), with the error
// texts of the install.

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "common/error.hpp"
#include "launcher/http/engine.hpp"

namespace velmar::game {

class TokenBucket;

struct DownloadClientOptions {
    std::chrono::milliseconds connect_timeout{0};  // 0: libcurl's default
    std::chrono::milliseconds total_timeout{0};    // 0: none
    // Cut a transfer that stays under a floor (or receives nothing) for a window.
    http::RateWatch watch;
};

struct GetOptions {
    // A larger body is cut off and the request fails.
    std::uint64_t max_body = std::numeric_limits<std::uint64_t>::max();
    // Cancelled from elsewhere: the transfer in flight ends.
    std::shared_ptr<http::Cancellation> cancel;
    // Set to true when the failure came before any reply arrived (request not sent or not answered).
    bool* no_reply = nullptr;
    // The run's cap: the body's bytes are drawn from it as they arrive, and the transfer is paused for
    // them (time that no watch counts).
    std::shared_ptr<TokenBucket> bucket;
    // Where the body's memory is laid out before it is read (the blocking pool); none: as it is read.
    asio::any_io_executor lay_out_on;
};

// A value: copies share the engine.
class DownloadClient {
public:
    explicit DownloadClient(http::Engine& engine, DownloadClientOptions options = {}) : engine_(&engine), options_(options) {}

    const DownloadClientOptions& options() const { return options_; }

    // The body of a final status below 400. A 4xx/5xx status fails with "HTTP status {} for {}" without
    // reading the body; a stall with "no data received for {} s from {}", a trickle with "less than {}
    // bytes a second for {} s from {}". `shown_url` is the only form of the URL that any error text carries
    // (the request URL may hold a token).
    asio::awaitable<Result<std::string>> get(std::string url, std::string shown_url, GetOptions options = {}) const;
    // The same into `body`, whose earlier content goes and whose capacity is kept: a buffer used again
    // for object after object is not paged in anew each time.
    asio::awaitable<Status> get_into(std::string url, std::string shown_url, std::string& body, GetOptions options = {}) const;

private:
    http::Engine* engine_;
    DownloadClientOptions options_;
};

}  // namespace velmar::game
