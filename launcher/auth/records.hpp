#pragma once
// The account records the website sends (WebUser, TokenBundle): strict decoding and the JSON
// form in which a WebUser reaches the page.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "launcher/state/app_state.hpp"

namespace velmar::auth {

struct TokenBundle {
    std::string access_token;
    std::string refresh_token;
    std::string access_expires_at;
    WebUser user;
    bool operator==(const TokenBundle&) const = default;
};

// A parsed JSON body together with the member paths ("/user/id") that occurred more than once in
// one object. A plain JSON parse keeps only the last of duplicated keys, so the reader records them.
struct ParsedBody {
    nlohmann::json value;
    std::vector<std::string> duplicate_keys;
};

// Parses JSON text and notes duplicated keys; a text that is not JSON is an error.
Result<ParsedBody> parse_json_noting_duplicates(std::string_view text);

// Strict decoders: exact keys, unlisted keys ignored, listed keys at most once, exact JSON types,
// integers without fraction or exponent within their range. `prefix` is the JSON pointer of the
// object inside the body, used to look up duplicates.
Result<WebUser> decode_web_user(const nlohmann::json& value, const std::vector<std::string>& duplicates = {},
                                const std::string& prefix = "");
Result<TokenBundle> decode_token_bundle(const nlohmann::json& value,
                                        const std::vector<std::string>& duplicates = {});

// The five keys id, login, nickname, role, betaAccess, in this order.
nlohmann::ordered_json web_user_to_json(const WebUser& user);

// An independent copy of the user (the play command copies it under the session lock).
std::optional<WebUser> clone_session_user(const std::optional<WebUser>& user);

}  // namespace velmar::auth
