#include "launcher/auth/website.hpp"

namespace velmar::auth {

http::ApiResult<TokenBundle> read_token_bundle(const http::Reply& reply) {
    auto parsed = http::detail::parse_reply(reply);
    if (!parsed.ok()) return parsed.error();
    if (parsed.value().is_null()) return http::ApiError::json("null where struct TokenBundle was expected");
    // The body is known to be JSON here; parse it again to see duplicated keys.
    auto noted = parse_json_noting_duplicates(reply.body);
    if (!noted.ok()) return http::ApiError::json(noted.error().message());
    auto bundle = decode_token_bundle(noted.value().value, noted.value().duplicate_keys);
    if (!bundle.ok()) return http::ApiError::json(bundle.error().message());
    return std::move(bundle).value();
}

http::ApiResult<TokenBundle> post_for_token_bundle(std::string_view path, const nlohmann::json& body) {
    auto req = http::api_request(http::Method::Post, path);
    req.json(body);
    auto reply = req.send();
    if (!reply.ok()) return reply.error();
    return read_token_bundle(reply.value());
}

}  // namespace velmar::auth
