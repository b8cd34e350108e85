#pragma once
// The website client: URL joining under the website base, bearer requests, typed replies and
// ApiError. Every call is a transfer of the HTTP engine (launcher/http/engine.hpp): it suspends the
// calling coroutine and holds no thread while the website answers.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "launcher/http/engine.hpp"
#include "launcher/logging/log.hpp"

namespace velmar {
class Runtime;
}

namespace velmar::http {

inline constexpr std::string_view kLogModule = "velmar_launcher_lib::http";
// Built-in endpoints of this build (both overridable from the environment).
inline constexpr std::string_view kDefaultWebsiteOrigin = "https://velmar.gg";
inline constexpr std::string_view kDefaultHealthPingUrl = "https://health.velmar.gg/ping";

// VELMAR_WEBSITE_BASE exactly as set (even empty), else the built-in origin. Read at every call.
std::string website_base();
// Base without its trailing "/"s, one "/", then the path without one leading "/".
std::string join_url(std::string_view base, std::string_view path);
// "NerithLauncher/1.2.0 ({os} {arch})" for this build.
const std::string& user_agent();

// ---- ApiError ----------------------------------------------------------------------------

// Whether the reply body of a call may reach the log (redacted, at DEBUG) or never.
enum class BodyLog { Redacted, Never };

class ApiError {
public:
    enum class Kind { Network, Status, Json };

    static ApiError network(std::string client_error) { return ApiError(Kind::Network, std::move(client_error), 0, {}); }
    // The body's excerpt is made here, once, and is all of the body the error keeps: redacted and at
    // most 2 KiB (log::redacted_excerpt), so the page, an event, a log line and the game client all get
    // the same bounded text. BodyLog::Never (a token endpoint's body, which redaction cannot find in
    // every form it takes) keeps the redaction marker in place of a body that is not empty.
    static ApiError status(std::uint16_t code, std::string_view body, BodyLog shown = BodyLog::Redacted);
    static ApiError json(std::string decode_error) { return ApiError(Kind::Json, std::move(decode_error), 0, {}); }

    Kind kind() const { return kind_; }
    // Network: the client's description; Json: the decoding error. Empty for Status.
    const std::string& detail() const { return detail_; }
    std::uint16_t status_code() const { return status_; }
    // Status: the body's excerpt.
    const std::string& excerpt() const { return excerpt_; }

    // "network error: {}", "server returned {}: {}" (the status, then the body's excerpt) or
    // "invalid JSON response".
    std::string display() const;
    // The display text, which is fit for a log field as it is.
    std::string log_text() const { return display(); }
    // Kind and data, for diagnostics.
    std::string debug() const;
    // The display text as an error value for command results.
    Error to_error() const { return Error(display()); }

private:
    ApiError(Kind k, std::string detail, std::uint16_t status, std::string excerpt)
        : kind_(k), detail_(std::move(detail)), status_(status), excerpt_(std::move(excerpt)) {}
    Kind kind_;
    std::string detail_;
    std::uint16_t status_;
    std::string excerpt_;
};

// A value or an ApiError.
template <class T>
class [[nodiscard]] ApiResult {
public:
    ApiResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    ApiResult(ApiError error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    const ApiError& error() const { return std::get<1>(v_); }

    // As a velmar::Result carrying the display text.
    Result<T> to_result() && {
        if (ok()) return std::move(*this).value();
        return error().to_error();
    }

private:
    std::variant<T, ApiError> v_;
};

// ---- the client --------------------------------------------------------------------------

struct Reply {
    std::uint16_t status = 0;
    std::string body{};
    // Set when the status line arrived but the body could not be read whole.
    std::optional<std::string> body_error{};
    std::string url{};  // final URL after redirects
    // The body is a secret (a token endpoint's): no log line carries it, in any shape.
    bool secret_body = false;
};

inline constexpr std::uint64_t kMaxWebsiteReplyBytes = 16ull << 20;

struct HttpClientOptions {
    std::optional<std::string> user_agent;
    std::chrono::milliseconds connect_timeout{10'000};
    std::chrono::milliseconds total_timeout{30'000};
    int max_redirects = 10;
    ProxyConfig proxy{};
    // A website reply is a small JSON document: a larger body is refused before it is kept, so a
    // hostile or broken website cannot make the launcher hold an unbounded reply in memory. An error
    // reply's body is cut there instead: its status is what counts.
    std::uint64_t max_body = kMaxWebsiteReplyBytes;
};

class ApiRequest;

// The engine with one set of request settings. A value: copies share the engine.
class HttpClient {
public:
    HttpClient(Engine& engine, HttpClientOptions options) : engine_(&engine), options_(std::move(options)) {}

    Engine& engine() const { return *engine_; }
    const HttpClientOptions& options() const { return options_; }

    ApiRequest request(Method method, std::string url) const;

private:
    Engine* engine_;
    HttpClientOptions options_;
};

// The website client: its User-Agent, 10 s to connect, 30 s per request, redirects up to 10 and the
// proxy variables of the environment as the engine read them once.
HttpClient website_client(Engine& engine);

class ApiRequest {
public:
    ApiRequest(HttpClient client, Method method, std::string url);

    ApiRequest& header(std::string name, std::string value);
    // "Authorization: Bearer {token}"; never carried to another origin by a redirect.
    ApiRequest& bearer(std::string_view token);
    // Compact JSON body with Content-Type application/json.
    ApiRequest& json(const nlohmann::json& body);
    // Replaces the client's total timeout for this request.
    ApiRequest& timeout(std::chrono::milliseconds total);
    // The reply's body is a secret: never logged, not even redacted, not even in an error's log text.
    ApiRequest& secret_body();
    // A redirect to another origin is refused (a Network error): the body and the bearer are
    // credentials of the website, and only the website may answer them.
    ApiRequest& keep_to_origin();

    const std::string& url() const { return url_; }
    Method method() const { return method_; }

    // Transport failures (and a URL that does not parse) are Network errors.
    asio::awaitable<ApiResult<Reply>> send() const;

private:
    HttpClient client_;
    Method method_;
    std::string url_;
    std::vector<std::pair<std::string, std::string>> headers_;
    std::optional<std::string> body_;
    std::optional<std::chrono::milliseconds> timeout_;
    bool secret_ = false;
    bool keep_to_origin_ = false;
};

// A request on the website client to website_base() joined with path.
ApiRequest api_request(Engine& engine, Method method, std::string_view path);

// ---- replies -----------------------------------------------------------------------------

namespace detail {
// Status check, JSON parse (nesting capped) and the DEBUG "api response" line; the generic value
// on success. J is nlohmann::json or nlohmann::ordered_json (the website's key order kept).
template <class J>
ApiResult<J> parse_reply_as(const Reply& reply);
extern template ApiResult<nlohmann::json> parse_reply_as<nlohmann::json>(const Reply&);
extern template ApiResult<nlohmann::ordered_json> parse_reply_as<nlohmann::ordered_json>(const Reply&);
inline ApiResult<nlohmann::json> parse_reply(const Reply& reply) { return parse_reply_as<nlohmann::json>(reply); }
template <class T>
inline constexpr bool is_generic_json = std::is_same_v<T, nlohmann::json> || std::is_same_v<T, nlohmann::ordered_json>;
}  // namespace detail

// Decodes a reply into T: 204 is JSON null, other 2xx bodies are parsed (failure: Network) and decoded
// (failure: Json); any other status is a Status error with the body's excerpt (the reply itself keeps
// the body, cut at the client's max_body, for a caller that reads it).
template <class T>
ApiResult<T> read_json_response(const Reply& reply) {
    if constexpr (detail::is_generic_json<T>) {
        return detail::parse_reply_as<T>(reply);
    } else {
        auto parsed = detail::parse_reply(reply);
        if (!parsed.ok()) return parsed.error();
        if (parsed.value().is_null()) return ApiError::json("null where a record was expected");
        try {
            return parsed.value().template get<T>();
        } catch (const std::exception& e) {
            return ApiError::json(e.what());
        }
    }
}

// Whether a call follows redirects to another origin (ApiRequest::keep_to_origin).
enum class Redirects { AnyOrigin, SameOrigin };

// GET of a website path, with an optional bearer token. J = nlohmann::ordered_json keeps the
// website's key order (replies handed on to the page as they came).
template <class J = nlohmann::json>
asio::awaitable<ApiResult<J>> get_json(Engine& engine, std::string path, std::optional<std::string> bearer = std::nullopt) {
    auto req = api_request(engine, Method::Get, path);
    if (bearer) req.bearer(*bearer);
    auto sent = req.send();
    auto reply = co_await std::move(sent);
    if (!reply.ok()) co_return ApiResult<J>(reply.error());
    co_return read_json_response<J>(reply.value());
}

// POST of a JSON body to a website path, decoded into T.
template <class T>
asio::awaitable<ApiResult<T>> post_json(Engine& engine, std::string path, nlohmann::json body,
                                        std::optional<std::string> bearer = std::nullopt, BodyLog log = BodyLog::Redacted,
                                        Redirects redirects = Redirects::AnyOrigin) {
    auto req = api_request(engine, Method::Post, path);
    req.json(body);
    if (bearer) req.bearer(*bearer);
    if (log == BodyLog::Never) req.secret_body();
    if (redirects == Redirects::SameOrigin) req.keep_to_origin();
    auto sent = req.send();
    auto reply = co_await std::move(sent);
    if (!reply.ok()) co_return ApiResult<T>(reply.error());
    co_return read_json_response<T>(reply.value());
}

// ---- health ping -------------------------------------------------------------------------

// VELMAR_HEALTH_PING_URL (as read), else the built-in URL; none when it is blank after trimming.
std::optional<std::string> health_ping_url();
// One GET with a 5 s timeout; logs the status or the failure at DEBUG. Never reports anything.
asio::awaitable<void> health_ping(Engine& engine, std::string url);
// Starts health_ping as a task of its own and returns at once (or does nothing).
void spawn_health_ping(Runtime& runtime, std::shared_ptr<Engine> engine);

}  // namespace velmar::http
