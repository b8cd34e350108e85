/*
 * Turns the text of a website reply into account records and refuses it at the first listed field
 * that breaks a rule. The duplicate-noting parse comes first, because its list of repeated paths
 * feeds both decoders, which pass it on with a path prefix to the small member readers. A reader
 * gives a value or an error, and the decoder hands an error straight on, so a caller gets a whole
 * record or none. The remaining functions start from a finished user and write it as JSON or copy
 * it.
 */
#include "launcher/auth/records.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "common/json_messages.hpp"
#include "common/json_read.hpp"

namespace velmar::auth {

using nlohmann::json;

namespace {

bool listed_twice(const std::vector<std::string>& duplicates, const std::string& path) {
    return std::find(duplicates.begin(), duplicates.end(), path) != duplicates.end();
}

// Returns a pointer into `obj` rather than a copy, so it is usable only while `obj` lives
// unchanged. An absent optional member is a successful null pointer, which callers that pass
// `required` as false must test.
Result<const json*> member(const json& obj, const char* key, const std::vector<std::string>& duplicates,
                           const std::string& prefix, bool required) {
    // Looked up before the find, since the parsed object shows a single value for a repeated key.
    // With prefix "/user" and key "id" the path sought is "/user/id".
    if (listed_twice(duplicates, prefix + "/" + key)) return Error(jsonmsg::duplicate_field(key));
    auto it = obj.find(key);
    if (it == obj.end()) {
        if (required) return Error(jsonmsg::missing_field(key));
        return static_cast<const json*>(nullptr);
    }
    return &*it;
}

Result<std::string> text_member(const json& obj, const char* key, const std::vector<std::string>& duplicates,
                                const std::string& prefix) {
    const json* v = VELMAR_TRY(member(obj, key, duplicates, prefix, true));
    if (!v->is_string()) return Error(jsonmsg::invalid_member_type(key, "a string"));
    return v->get<std::string>();
}

// A JSON integer (no fraction, no exponent) within [lo, hi].
Result<std::int64_t> integer_member(const json& obj, const char* key, const std::vector<std::string>& duplicates,
                                    const std::string& prefix, std::int64_t lo, std::int64_t hi) {
    const json* v = VELMAR_TRY(member(obj, key, duplicates, prefix, true));
    std::int64_t n = 0;
    // The parser stores non-negative integers as unsigned and negative ones as signed, so 5 comes
    // through here and -5 through the next branch. 1.0 and 1e3 are stored as floating point and
    // end in the type error.
    if (v->is_number_unsigned()) {
        auto u = v->get<std::uint64_t>();
        // Checked before the cast: 9223372036854775808 fits the unsigned type but would turn
        // negative as a signed one and could then pass the range test below.
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return Error(std::string("integer out of range for `") + key + "`");
        n = static_cast<std::int64_t>(u);
    } else if (v->is_number_integer()) {
        n = v->get<std::int64_t>();
    } else {
        return Error(jsonmsg::invalid_member_type(key, "an integer"));
    }
    if (n < lo || n > hi) return Error(std::string("integer out of range for `") + key + "`");
    return n;
}

}  // namespace

Result<ParsedBody> parse_json_noting_duplicates(std::string_view text) {
    auto read = read_json_noting_duplicates(text);
    if (!read.ok()) return Error(read.error.message);
    return ParsedBody{std::move(*read.value), std::move(read.duplicate_keys)};
}

Result<WebUser> decode_web_user(const json& value, const std::vector<std::string>& duplicates,
                                const std::string& prefix) {
    if (!value.is_object()) return Error(jsonmsg::invalid_type_expected("struct WebUser"));
    WebUser u;
    u.id = VELMAR_TRY(integer_member(value, "id", duplicates, prefix, std::numeric_limits<std::int64_t>::min(),
                                     std::numeric_limits<std::int64_t>::max()));
    u.login = VELMAR_TRY(text_member(value, "login", duplicates, prefix));
    u.nickname = VELMAR_TRY(text_member(value, "nickname", duplicates, prefix));
    // The narrowing cast keeps the value, because the bounds passed here are those of the 32-bit
    // type.
    u.role = static_cast<std::int32_t>(VELMAR_TRY(integer_member(value, "role", duplicates, prefix,
                                                                 std::numeric_limits<std::int32_t>::min(),
                                                                 std::numeric_limits<std::int32_t>::max())));
    // The one optional field: when it is absent, the member keeps what WebUser starts with. A
    // present null is not absent and fails the boolean test.
    const json* beta = VELMAR_TRY(member(value, "betaAccess", duplicates, prefix, false));
    if (beta) {
        if (!beta->is_boolean()) return Error(jsonmsg::invalid_member_type("betaAccess", "a boolean"));
        u.beta_access = beta->get<bool>();
    }
    return u;
}

Result<TokenBundle> decode_token_bundle(const json& value, const std::vector<std::string>& duplicates) {
    if (!value.is_object()) return Error(jsonmsg::invalid_type_expected("struct TokenBundle"));
    TokenBundle b;
    b.access_token = VELMAR_TRY(text_member(value, "accessToken", duplicates, ""));
    b.refresh_token = VELMAR_TRY(text_member(value, "refreshToken", duplicates, ""));
    b.access_expires_at = VELMAR_TRY(text_member(value, "accessExpiresAt", duplicates, ""));
    const json* user = VELMAR_TRY(member(value, "user", duplicates, "", true));
    // The prefix must match the key read just above, or repeated keys inside the user object would
    // go unnoticed. That the value is an object is checked by the callee.
    b.user = VELMAR_TRY(decode_web_user(*user, duplicates, "/user"));
    return b;
}

// The ordered JSON type keeps insertion order, so the order of these assignments is the order of
// the keys in the output.
nlohmann::ordered_json web_user_to_json(const WebUser& user) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["id"] = user.id;
    j["login"] = user.login;
    j["nickname"] = user.nickname;
    j["role"] = user.role;
    j["betaAccess"] = user.beta_access;
    return j;
}

std::optional<WebUser> clone_session_user(const std::optional<WebUser>& user) {
    if (!user) return std::nullopt;
    WebUser copy;
    copy.id = user->id;
    copy.login = std::string(user->login);
    copy.nickname = std::string(user->nickname);
    copy.role = user->role;
    copy.beta_access = user->beta_access;
    return copy;
}

}  // namespace velmar::auth
