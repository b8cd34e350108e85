#pragma once
// The sign-in code's website calls, on the website client of the HTTP engine. Their replies carry
// tokens: no log line ever holds their bodies.

#include <string>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "launcher/auth/records.hpp"
#include "launcher/http/client.hpp"

namespace velmar::auth {

// A reply read as a TokenBundle: the website client's reply rules, then the strict decoding
// (a listed key that occurs twice makes the reply undecodable too).
http::ApiResult<TokenBundle> read_token_bundle(const http::Reply& reply);

// POST of a JSON body without a bearer token, read as a TokenBundle.
asio::awaitable<http::ApiResult<TokenBundle>> post_for_token_bundle(http::Engine& engine, std::string path, nlohmann::json body);

}  // namespace velmar::auth
