/*
 * Performs one GET on the HTTP engine, takes the body into memory and turns the outcome into a
 * Status. get owns a fresh buffer and passes it to get_into, which does the work: it copies the
 * client's timeouts and the call's options into a request, awaits the engine, gives the buffer
 * back to the caller and only then judges the reply. Both methods are const and keep nothing
 * between calls.
 */
#include "launcher/game/download_client.hpp"
#include "launcher/game/bandwidth.hpp"

#include <fmt/format.h>

namespace velmar::game {

namespace {

// The transfers of a run are bounded by its semaphore, so are the buffers.
constexpr std::size_t kReceiveBuffer = 256 * 1024;

// libcurl's messages name hosts, not whole URLs, but never let the request URL through.
std::string scrub(std::string text, const std::string& url, const std::string& shown) {
    // Both early returns keep the loop below finite: a replacement equal to the URL would be found
    // again at once, and an empty URL matches at position 0 every time.
    if (url == shown || url.empty()) return text;
    for (std::size_t at; (at = text.find(url)) != std::string::npos;) text.replace(at, url.size(), shown);
    return text;
}

std::string seconds_text(std::chrono::milliseconds d) { return fmt::format("{}", std::chrono::duration<double>(d).count()); }

}  // namespace

asio::awaitable<Result<std::string>> DownloadClient::get(std::string url, std::string shown_url, GetOptions options) const {
    // The body lives in this coroutine's frame, so the reference get_into holds stays valid while
    // the transfer is suspended.
    std::string body;
    auto op = get_into(std::move(url), std::move(shown_url), body, std::move(options));
    Status got = co_await std::move(op);
    if (!got.ok()) co_return Result<std::string>(std::move(got).error());
    co_return Result<std::string>(std::move(body));
}

asio::awaitable<Status> DownloadClient::get_into(std::string url, std::string shown_url, std::string& body,
                                                 GetOptions options) const {
    http::Request r;
    r.url = url;
    r.proxy = engine_->environment_proxy();
    r.connect_timeout = options_.connect_timeout;
    r.total_timeout = options_.total_timeout;
    r.watch = options_.watch;
    if (options.max_body != std::numeric_limits<std::uint64_t>::max()) r.max_body = options.max_body;
    r.skip_error_body = true;  // the body of an error status is not read
    r.cancel = options.cancel;
    if (auto bucket = options.bucket)
        r.pace = [bucket](std::uint64_t n) { return bucket->take(n, TokenBucket::Clock::now()); };
    else
        r.receive_buffer = kReceiveBuffer;  // large bodies in few reads; a capped one keeps small steps
    // The caller's buffer travels through the request and comes back in the response, which is how
    // its capacity survives from one object to the next.
    r.body_buffer = std::move(body);
    r.lay_out_on = options.lay_out_on;
    auto op = engine_->perform(std::move(r));
    http::Response got = co_await std::move(op);
    // Done before any return below, so the caller has its buffer back after a failure too.
    body = std::move(got.body);

    using F = http::Response::Failure;
    // Status 0 means that no status line was seen. TooLarge is left out because a body that broke
    // the limit is itself a reply.
    if (options.no_reply) *options.no_reply = !got.ok() && got.status == 0 && got.failure != F::TooLarge;
    if (got.ok() && got.status >= 400) {
        body.clear();
        co_return Status(Error(fmt::format("HTTP status {} for {}", got.status, shown_url)));
    }
    switch (got.failure) {
        case F::None: co_return Status();
        case F::TooLarge:
            co_return Status(Error(fmt::format("response body exceeds {} bytes for {}", options.max_body, shown_url)));
        case F::Stalled:
            co_return Status(Error(fmt::format("no data received for {} s from {}", seconds_text(options_.watch.window), shown_url)));
        case F::TooSlow:
            co_return Status(Error(fmt::format("less than {} bytes a second for {} s from {}", options_.watch.floor,
                                               seconds_text(options_.watch.window), shown_url)));
        case F::Cancelled: co_return Status(Error("download cancelled", ErrorKind::cancelled));
        case F::Url: co_return Status(Error("URL using bad/illegal format or missing URL"));
        case F::Redirect: co_return Status(Error(fmt::format("error following redirect for {}: {}", shown_url, got.detail)));
        case F::Transport: co_return Status(Error(scrub(got.detail, url, shown_url)));
    }
    // Reached only when the failure matches no case above.
    co_return Status(Error("download failed"));
}

}  // namespace velmar::game
