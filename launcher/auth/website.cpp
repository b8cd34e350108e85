/*
 * Posts a JSON body to the website and reads the answer as a token bundle. A failed send is
 * returned as it is; a reply goes through the general reply rules first and the strict decoder
 * second, and faults found in the body come back as JSON errors of the same result type.
 */
#include "launcher/auth/website.hpp"

namespace velmar::auth {

http::ApiResult<TokenBundle> read_token_bundle(const http::Reply& reply) {
    auto parsed = http::detail::parse_reply(reply);
    if (!parsed.ok()) return parsed.error();
    // A bare null is valid JSON and passes the parse, so it gets its own message before the
    // decoder sees it.
    if (parsed.value().is_null()) return http::ApiError::json("null where struct TokenBundle was expected");
    // The body is known to be JSON here; parse it again to see duplicated keys.
    auto noted = parse_json_noting_duplicates(reply.body);
    if (!noted.ok()) return http::ApiError::json(noted.error().message());
    auto bundle = decode_token_bundle(noted.value().value, noted.value().duplicate_keys);
    if (!bundle.ok()) return http::ApiError::json(bundle.error().message());
    return std::move(bundle).value();
}

asio::awaitable<http::ApiResult<TokenBundle>> post_for_token_bundle(http::Engine& engine, std::string path, nlohmann::json body) {
    auto req = http::api_request(engine, http::Method::Post, path);
    req.json(body);
    req.secret_body();
    req.keep_to_origin();
    auto sent = req.send();
    auto reply = co_await std::move(sent);
    if (!reply.ok()) co_return http::ApiResult<TokenBundle>(reply.error());
    co_return read_token_bundle(reply.value());
}

}  // namespace velmar::auth
