#pragma once
// The sign-in code's website calls, on the shared website client. Blocking: coroutines run them on
// the runtime's blocking pool.

#include <string_view>

#include <nlohmann/json.hpp>

#include "launcher/auth/records.hpp"
#include "launcher/http/client.hpp"

namespace velmar::auth {

// A reply read as a TokenBundle: the website client's reply rules, then the strict decoding
// (a listed key that occurs twice makes the reply undecodable too).
http::ApiResult<TokenBundle> read_token_bundle(const http::Reply& reply);

// POST of a JSON body without a bearer token, read as a TokenBundle.
http::ApiResult<TokenBundle> post_for_token_bundle(std::string_view path, const nlohmann::json& body);

}  // namespace velmar::auth
