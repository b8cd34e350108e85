#pragma once
// The beta channel's delivery token: issued by the website to accounts with beta access, cached once
// per process (launcher/auth/cdn_token_cache.hpp), sent only in the query of delivery URLs and never logged.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "launcher/auth/cdn_token_cache.hpp"
#include "launcher/dispatch/app.hpp"
#include "launcher/game/paths.hpp"

namespace velmar::game {

// An object {token, tokenPath, expires} (any order, duplicates refused, other keys ignored) or an array
// of exactly those three values; "expires" a non-negative integer.
Result<CdnToken> parse_cdn_token(const nlohmann::json& value);

// A reply body read as a token: parse_cdn_token after a parse that refuses a key the record gives twice.
Result<CdnToken> read_cdn_token_reply(std::string_view body);

// None for live and for an ungated beta store; the cached token while it has more than 300 s left;
// otherwise a new one from the website.
asio::awaitable<Result<std::optional<CdnToken>>> fetch_cdn_token(App app, Channel channel);

// "{url}{?|&}token={token}&token_path={percent-encoded path}&expires={expires}".
std::string append_cdn_token(std::string_view url, const CdnToken& token);

}  // namespace velmar::game
