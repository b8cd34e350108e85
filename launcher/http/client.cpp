/*
 * Builds website requests, runs them on the HTTP engine and turns what comes back into a Reply, a
 * JSON value or an ApiError. An ApiRequest collects its settings through chained calls; send()
 * copies them into an engine Request, and send_request() awaits the transfer and sorts its
 * outcome. parse_reply_as() then judges the status before the body, so an error status is reported
 * as such even when the body is broken. The secret flag travels from the request into the Reply
 * and keeps the body out of Status errors and the debug line.
 */
#include <fmt/format.h>

#include "common/json_read.hpp"
#include "launcher/http/client.hpp"
#include "launcher/http/url.hpp"

namespace velmar::http {

// ---- ApiError ----------------------------------------------------------------------------

ApiError ApiError::status(std::uint16_t code, std::string_view body, BodyLog shown) {
    std::string excerpt;
    if (shown == BodyLog::Never) {
        // An empty body leaves the excerpt empty, so the marker also tells that there was a body.
        if (!body.empty()) excerpt = log::kRedacted;
    } else {
        excerpt = log::redacted_excerpt(body);
    }
    return ApiError(Kind::Status, {}, code, std::move(excerpt));
}

std::string ApiError::display() const {
    switch (kind_) {
        case Kind::Network: return "network error: " + detail_;
        case Kind::Status: return fmt::format("server returned {}: {}", status_, excerpt_);
        case Kind::Json: return "invalid JSON response";
    }
    return {};
}

std::string ApiError::debug() const {
    switch (kind_) {
        case Kind::Network: return "Network(" + detail_ + ")";
        case Kind::Status:
            // The excerpt is dumped as a JSON string to get quotes and escapes: status 404 with
            // the text no "id" gives Status { status: 404, body: "no \"id\"" }.
            return fmt::format("Status {{ status: {}, body: {} }}", status_,
                               nlohmann::json(excerpt_).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        case Kind::Json: return "Json(" + detail_ + ")";
    }
    return {};
}

// ---- client ------------------------------------------------------------------------------

ApiRequest HttpClient::request(Method method, std::string url) const { return ApiRequest(*this, method, std::move(url)); }

HttpClient website_client(Engine& engine) {
    HttpClientOptions o;
    o.user_agent = user_agent();
    o.proxy = engine.environment_proxy();
    return HttpClient(engine, std::move(o));
}

ApiRequest api_request(Engine& engine, Method method, std::string_view path) {
    return website_client(engine).request(method, join_url(website_base(), path));
}

// ---- requests ----------------------------------------------------------------------------

ApiRequest::ApiRequest(HttpClient client, Method method, std::string url)
    : client_(std::move(client)), method_(method), url_(std::move(url)) {}

// Appends without looking for an earlier header of the same name, so bearer() and json() are meant
// to be called once per request; a second call adds a second header.
ApiRequest& ApiRequest::header(std::string name, std::string value) {
    headers_.emplace_back(std::move(name), std::move(value));
    return *this;
}

ApiRequest& ApiRequest::bearer(std::string_view token) {
    return header("Authorization", "Bearer " + std::string(token));
}

ApiRequest& ApiRequest::json(const nlohmann::json& body) {
    // Invalid UTF-8 in a string is replaced by U+FFFD; the default handler would throw instead.
    body_ = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return header("Content-Type", "application/json");
}

ApiRequest& ApiRequest::timeout(std::chrono::milliseconds total) {
    timeout_ = total;
    return *this;
}

ApiRequest& ApiRequest::secret_body() {
    secret_ = true;
    return *this;
}

ApiRequest& ApiRequest::keep_to_origin() {
    keep_to_origin_ = true;
    return *this;
}

namespace {

// A coroutine of its own, owning everything it needs: the request it came from may be gone.
asio::awaitable<ApiResult<Reply>> send_request(Engine& engine, Request r, std::string url, bool secret) {
    // Read before r is moved into perform(), because the TooLarge message below still needs it.
    const std::uint64_t cap = r.max_body;
    auto op = engine.perform(std::move(r));
    Response got = co_await std::move(op);

    using F = Response::Failure;
    switch (got.failure) {
        case F::None:
            co_return Reply{static_cast<std::uint16_t>(got.status), std::move(got.body), std::nullopt, std::move(got.url), secret};
        case F::Url:
            co_return ApiError::network(url.empty() ? "builder error" : "builder error for url (" + printable_url(url) + ")");
        case F::Redirect:
            if (got.redirect_to.empty())
                co_return ApiError::network("error following redirect for url (" + printable_url(got.url) + "): " + got.detail);
            co_return ApiError::network("error following redirect for url (" + got.redirect_to + "): " + got.detail);
        // With a status in hand this stays a Reply whose body_error is set: parse_reply_as() then
        // makes a 503 a Status error with an empty excerpt and a 200 a Network error. Without a
        // status it becomes a Network error here.
        case F::Transport:
            // The status line came, the body did not come whole.
            if (got.status > 0)
                co_return Reply{static_cast<std::uint16_t>(got.status), {}, "error decoding response body: " + got.detail,
                                std::move(got.url), secret};
            co_return ApiError::network("error sending request for url (" + printable_url(got.url) + "): " + got.detail);
        // With the default limit of 16 << 20 the message ends in "larger than 16777216 bytes".
        case F::TooLarge:
            co_return ApiError::network("error decoding response body for url (" + printable_url(got.url) + "): larger than " +
                                        std::to_string(cap) + " bytes");
        case F::Stalled:
        case F::TooSlow:
            co_return ApiError::network("error decoding response body for url (" + printable_url(got.url) + ")");
        case F::Cancelled:
            co_return ApiError::network("error sending request for url (" + printable_url(got.url) + "): " + got.detail);
    }
    co_return ApiError::network("error sending request for url (" + printable_url(got.url) + ")");
}

}  // namespace

// Not a coroutine itself: it copies the settings at once and returns send_request(), which owns
// them, so a temporary ApiRequest may be gone before the result is awaited. The engine is only
// referenced and must outlive the transfer.
asio::awaitable<ApiResult<Reply>> ApiRequest::send() const {
    const auto& opt = client_.options();
    Request r;
    r.method = method_;
    r.url = url_;
    r.headers = headers_;
    r.body = body_;
    r.user_agent = opt.user_agent;
    r.proxy = opt.proxy;
    r.max_redirects = opt.max_redirects;
    r.keep_to_origin = keep_to_origin_;
    r.connect_timeout = opt.connect_timeout;
    // A timeout set on the request wins over the client's, which is 30 s by default.
    r.total_timeout = timeout_.value_or(opt.total_timeout);
    r.max_body = opt.max_body;
    // An error keeps its status whatever the size of its body.
    r.cut_error_body = true;
    r.decompress = true;
    return send_request(client_.engine(), std::move(r), url_, secret_);
}

// ---- replies -----------------------------------------------------------------------------

namespace detail {

template <class J>
ApiResult<J> parse_reply_as(const Reply& reply) {
    if (reply.status < 200 || reply.status > 299)
        return ApiError::status(reply.status, reply.body_error ? std::string_view() : std::string_view(reply.body),
                                reply.secret_body ? BodyLog::Never : BodyLog::Redacted);
    // Comes before the body checks, since a 204 has no body and would otherwise fail as empty.
    // read_json_response() turns this null into a Json error when T is a record.
    if (reply.status == 204) return J(nullptr);
    // A body that broke off arrives here empty, so this check must precede the next one to report
    // the real cause.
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
    // Asked first because redacting and dumping the whole value would be wasted work while debug
    // lines are off.
    if (log::enabled(log::Level::Debug, kLogModule)) {
        // A token endpoint's reply has no key redaction could find in every form it takes: it is not logged.
        log::debug(kLogModule, "api response",
                   {{"target", "network"},
                    {"status", reply.status},
                    {"body", reply.secret_body ? std::string(log::kRedacted)
                                               : log::bounded_text(log::redact_value(*read.value)
                                                                       .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))}});
    }
    return std::move(*read.value);
}

// The template's body is visible only in this source file, so these two instantiations serve the
// extern declarations in the header; another J needs a line in both places.
template ApiResult<nlohmann::json> parse_reply_as<nlohmann::json>(const Reply&);
template ApiResult<nlohmann::ordered_json> parse_reply_as<nlohmann::ordered_json>(const Reply&);

}  // namespace detail

}  // namespace velmar::http
