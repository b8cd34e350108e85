/*
 * Gets the delivery token for a channel and puts it into an object's URL. fetch_cdn_token turns to
 * the cache first and otherwise sends the website a request carrying a fresh access token; the
 * reply must pass both the general website reader and the stricter one here before it is stored
 * and returned. Success without a token is a result of its own, and the downloader then requests
 * the plain URL. append_cdn_token is the last step, run for each URL that needs the token.
 */
#include "launcher/game/cdn_token.hpp"

#include <chrono>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/json_messages.hpp"
#include "common/json_read.hpp"
#include "common/text.hpp"
#include "launcher/auth/cdn_token_cache.hpp"
#include "launcher/auth/refresh.hpp"
#include "launcher/http/client.hpp"
#include "launcher/logging/log.hpp"
#include "launcher/runtime/runtime.hpp"

namespace velmar::game {

namespace {

constexpr std::string_view kLog = "velmar_launcher_lib::game::commands";

// A clock set before 1970 counts as 0; cast directly, a negative count would wrap to a huge time
// and make every cached token look expired.
std::uint64_t now_unix_or_zero() {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// The message names the field but never quotes the value, so a malformed token does not end up in
// error text.
Result<std::string> string_field(const nlohmann::json& v, const char* name) {
    if (!v.is_string()) return Error(fmt::format("`{}` must be a string", name));
    return v.get<std::string>();
}

// The parser stores non-negative integers as unsigned; the signed branch serves values built in
// code from a signed integer. -1 and 5.0 are both refused.
Result<std::uint64_t> expires_field(const nlohmann::json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return Error("`expires` must be a non-negative integer");
}

}  // namespace

Result<CdnToken> parse_cdn_token(const nlohmann::json& value) {
    CdnToken t;
    if (value.is_array()) {
        if (value.size() != 3) return Error(fmt::format("expected 3 elements, found {}", value.size()));
        t.token = VELMAR_TRY(string_field(value[0], "token"));
        t.token_path = VELMAR_TRY(string_field(value[1], "tokenPath"));
        t.expires = VELMAR_TRY(expires_field(value[2]));
        return t;
    }
    if (!value.is_object()) return Error("expected a token record");
    // nlohmann keeps the last of duplicate keys, so a key given twice cannot be seen here; the reply
    // text is checked for duplicates by the caller's parser callback.
    for (const char* key : {"token", "tokenPath", "expires"})
        if (!value.contains(key)) return Error(jsonmsg::missing_field(key));
    // Indexing a const object with a missing key is undefined, so the loop above has to come
    // first.
    t.token = VELMAR_TRY(string_field(value["token"], "token"));
    t.token_path = VELMAR_TRY(string_field(value["tokenPath"], "tokenPath"));
    t.expires = VELMAR_TRY(expires_field(value["expires"]));
    return t;
}

namespace {

// Parses the body with duplicate keys of the token record refused.
Result<nlohmann::json> parse_reply_strict(std::string_view body) {
    bool duplicate = false;
    // One set for each object still open, the innermost at the back.
    std::vector<std::set<std::string>> seen;
    // Keys of the outermost object arrive at depth 1: {"token":"a","token":"b"} sets the flag,
    // while a repeat inside a nested object arrives at depth 2 and passes. Returning true keeps
    // every value, so the flag is judged after the parse.
    auto cb = [&](int depth, nlohmann::json::parse_event_t ev, nlohmann::json& parsed) {
        if (ev == nlohmann::json::parse_event_t::object_start) seen.emplace_back();
        else if (ev == nlohmann::json::parse_event_t::object_end && !seen.empty()) seen.pop_back();
        else if (ev == nlohmann::json::parse_event_t::key && depth == 1 && !seen.empty()) {
            if (!seen.back().insert(parsed.get<std::string>()).second) duplicate = true;
        }
        return true;
    };
    if (json_text_too_deep(body)) return Error("not JSON");
    // With exceptions turned off, malformed text gives a discarded value, which has to be tested
    // before use.
    auto v = nlohmann::json::parse(body, cb, false);
    if (v.is_discarded()) return Error("not JSON");
    if (duplicate) return Error("duplicate field");
    return v;
}

}  // namespace

Result<CdnToken> read_cdn_token_reply(std::string_view body) {
    auto strict = parse_reply_strict(body);
    if (!strict.ok()) return std::move(strict).error();
    return parse_cdn_token(*strict);
}

asio::awaitable<Result<std::optional<CdnToken>>> fetch_cdn_token(App app, Channel channel) {
    using Out = Result<std::optional<CdnToken>>;
    if (channel == Channel::Live) co_return Out(std::optional<CdnToken>());

    // A token with expires 1000 is still used at 699, since 1000 > 999, and replaced from 700 on.
    if (auto cached = cached_cdn_token(); cached && cached->expires > now_unix_or_zero() + 300)
        co_return Out(std::move(cached));

    auto access = co_await auth::fresh_access_token(app);
    if (!access.ok()) co_return Out(Error(fmt::format("session refresh failed: {}", access.error().message())));
    // A refresh can succeed and still hold no token; that means nobody is logged in, which is told
    // apart from a failed refresh.
    if (!*access) co_return Out(Error("beta requires a logged-in account"));

    auto request = http::api_request(*app.http, http::Method::Get, "/api/launcher/beta-token");
    request.bearer(**access);
    request.secret_body();  // the token in any of its forms
    request.keep_to_origin();
    auto sent = request.send();
    auto reply = co_await std::move(sent);

    // The reply goes through the website reader; the record is then read with our stricter rules.
    http::ApiResult<nlohmann::json> value = reply.ok() ? http::read_json_response<nlohmann::json>(reply.value())
                                                       : http::ApiResult<nlohmann::json>(reply.error());
    if (value.ok()) {
        auto parsed = read_cdn_token_reply(reply.value().body);
        // A record the strict reader refuses becomes an ordinary API error, so it leaves through
        // the same exit as transport and status failures.
        if (!parsed.ok()) value = http::ApiError::json(parsed.error().message());
        else {
            CdnToken token = std::move(parsed).value();
            log::info(kLog, "beta CDN token issued", {{"target", "game"}, {"channel", "beta"}, {"expires", token.expires}});
            store_cdn_token(token);
            co_return Out(std::optional<CdnToken>(std::move(token)));
        }
    }
    // Reached only with an error in `value`, as the accepted token has returned above.
    const auto& err = value.error();
    if (err.kind() == http::ApiError::Kind::Status && err.status_code() == 403)
        co_return Out(Error("this account has no beta access"));
    // Nothing is cached for this answer, so the next call asks the website again.
    if (err.kind() == http::ApiError::Kind::Status && err.status_code() == 404) {
        log::warn(kLog, "beta-token endpoint missing; assuming ungated CDN", {{"target", "game"}, {"channel", "beta"}});
        co_return Out(std::optional<CdnToken>());
    }
    co_return Out(Error(fmt::format("beta token fetch failed: {}", err.display())));
}

// A URL that already has a query is continued with "&": "/ab/abcd?v=1" becomes
// "/ab/abcd?v=1&token=…", while "/ab/abcd" gets "?token=…".
std::string append_cdn_token(std::string_view url, const CdnToken& token) {
    const std::string path = percent_encode(token.token_path);
    const char* sep = url.find('?') != std::string_view::npos ? "&" : "?";
    return fmt::format("{}{}token={}&token_path={}&expires={}", url, sep, token.token, path, token.expires);
}

}  // namespace velmar::game
