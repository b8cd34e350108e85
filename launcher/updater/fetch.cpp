/*
 * Turns an updater request into one transfer on the HTTP engine, and its outcome into either a
 * response or a readable error. Trust is settled first, so a failure there ends the call before a
 * request is made. The engine's failure kinds are then mapped to error texts, while an HTTP error
 * status counts as a response: a 404 comes back as a successful result with status 404.
 */
#include "launcher/updater/fetch.hpp"

#include <fmt/format.h>

#include "launcher/http/url.hpp"

namespace velmar::updater {

Result<std::shared_ptr<const http::Trust>> updater_trust(const http::Engine& engine, const std::optional<std::string>& ca_file,
                                                         const std::optional<std::string>& extra_pem) {
    return http::Trust::make(ca_file, extra_pem, engine.trusted_ca_file());
}

// An unlisted code gives an empty string, which fetch takes as the signal to use the server's own
// phrase: 404 gives "Not Found" whatever the server sent, 418 gives what the server sent.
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

// The request is taken by value so that it lives in the coroutine's frame: its limits, URL and
// body name are still read after the transfer has ended.
asio::awaitable<Result<FetchResponse>> fetch(http::Engine& engine, FetchRequest request) {
    using Out = Result<FetchResponse>;
    auto trust = updater_trust(engine, request.ca_file, request.extra_ca_pem);
    if (!trust) co_return Out(std::move(trust).error());

    http::Request r;
    r.url = request.url;
    r.headers.emplace_back("Accept", request.accept);
    r.user_agent = request.user_agent;
    r.proxy = engine.environment_proxy();
    r.trust = std::move(trust).value();
    r.connect_timeout = request.limits.connect_timeout;
    // The window and the floor work as a pair: with the default limit, less than 1 byte a second
    // over 60 s ends the transfer, which the error text below repeats.
    r.watch.window = request.limits.stall_timeout;
    r.watch.floor = 1;
    r.max_body = request.limits.max_body;
    // An error keeps its status whatever the size of its body: an endpoint's 404 is skipped as a 404. No
    // caller reads an error's body, so one of 400 or more is not even fetched.
    r.cut_error_body = true;
    r.skip_error_body = true;
    r.on_chunk = std::move(request.on_chunk);
    auto op = engine.perform(std::move(r));
    http::Response got = co_await std::move(op);

    using F = http::Response::Failure;
    // A package's URL is the update document's to choose, of any length.
    const std::string url = http::printable_url(request.url);
    switch (got.failure) {
        case F::None: break;
        case F::TooLarge:
            // The announced size is dereferenced only under this flag; without it the text names
            // the limit alone.
            if (got.announced_too_large)
                co_return Out(Error(fmt::format("{} too large: {} bytes (limit {} bytes)", request.body_name,
                                                *got.content_length, request.limits.max_body)));
            co_return Out(Error(fmt::format("{} too large: more than {} bytes", request.body_name, request.limits.max_body)));
        case F::Stalled:
        case F::TooSlow:
            co_return Out(Error(fmt::format("error sending request for url ({}): less than 1 byte a second for {} s",
                                            url, request.limits.stall_timeout.count())));
        case F::Url: co_return Out(Error(fmt::format("error sending request for url ({}): URL rejected", url)));
        // This text names the URL in the engine's reply instead of the request's, so it needs its
        // own printable_url call.
        case F::Redirect:
            co_return Out(Error(fmt::format("error following redirect for url ({}): {}", http::printable_url(got.url), got.detail)));
        case F::Transport:
        case F::Cancelled: co_return Out(Error(fmt::format("error sending request for url ({}): {}", url, got.detail)));
    }
    FetchResponse out;
    out.status = got.status;
    out.content_length = got.content_length;
    out.body = std::move(got.body);
    auto reason = canonical_reason(out.status);
    out.reason = reason.empty() ? got.reason : reason;
    co_return out;
}

}  // namespace velmar::updater
