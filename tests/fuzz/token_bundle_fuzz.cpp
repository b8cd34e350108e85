// The website's token reply (sign-in exchange and refresh) with the account it names: the body read by
// the website reader and decoded strictly, ending in a bundle or an error, never a crash. It agrees
// with a reference reading of the records' rules: listed keys exact and at most once per object, others
// ignored; texts as JSON strings; id and role JSON integers within 64 and 32 signed bits; betaAccess a
// boolean, false when absent. The account then reaches the page in its JSON form, which decodes back.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "common/text.hpp"
#include "launcher/auth/records.hpp"
#include "launcher/auth/website.hpp"
#include "tests/fuzz/fuzz_support.hpp"
#include "tests/fuzz/key_count.hpp"

namespace {

using velmar::fuzz::broken;
using nlohmann::json;

std::optional<std::int64_t> integer_within(const json& v, std::int64_t lo, std::int64_t hi) {
    std::int64_t n = 0;
    if (v.is_number_unsigned()) {
        if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(hi)) return std::nullopt;
        n = static_cast<std::int64_t>(v.get<std::uint64_t>());
    } else if (v.is_number_integer()) {
        n = v.get<std::int64_t>();
    } else {
        return std::nullopt;
    }
    if (n < lo || n > hi) return std::nullopt;
    return n;
}

bool given_twice(const std::map<std::string, int>& counts, std::initializer_list<const char*> listed) {
    for (const char* key : listed)
        if (auto it = counts.find(key); it != counts.end() && it->second > 1) return true;
    return false;
}

std::optional<velmar::auth::TokenBundle> reference_bundle(std::string_view body) {
    const auto read = velmar::fuzz::read_counting_keys(body);
    if (!read || !read->value.is_object()) return std::nullopt;
    const json& v = read->value;
    if (given_twice(read->top, {"accessToken", "refreshToken", "accessExpiresAt", "user"})) return std::nullopt;
    for (const char* key : {"accessToken", "refreshToken", "accessExpiresAt"})
        if (!v.contains(key) || !v[key].is_string()) return std::nullopt;
    if (!v.contains("user") || !v["user"].is_object()) return std::nullopt;
    const json& u = v["user"];
    const auto counts = read->members.find("user");
    if (counts != read->members.end() && given_twice(counts->second, {"id", "login", "nickname", "role", "betaAccess"}))
        return std::nullopt;
    if (!u.contains("id") || !u.contains("login") || !u.contains("nickname") || !u.contains("role")) return std::nullopt;
    const auto id = integer_within(u["id"], std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
    const auto role = integer_within(u["role"], std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max());
    if (!id || !role || !u["login"].is_string() || !u["nickname"].is_string()) return std::nullopt;
    if (u.contains("betaAccess") && !u["betaAccess"].is_boolean()) return std::nullopt;
    velmar::auth::TokenBundle b;
    b.access_token = v["accessToken"].get<std::string>();
    b.refresh_token = v["refreshToken"].get<std::string>();
    b.access_expires_at = v["accessExpiresAt"].get<std::string>();
    b.user.id = *id;
    b.user.login = u["login"].get<std::string>();
    b.user.nickname = u["nickname"].get<std::string>();
    b.user.role = static_cast<std::int32_t>(*role);
    b.user.beta_access = u.contains("betaAccess") && u["betaAccess"].get<bool>();
    return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body = velmar::fuzz::text(data, size);
    const velmar::http::Reply reply{.status = 200, .body = std::string(body), .secret_body = true};
    auto read = velmar::auth::read_token_bundle(reply);
    const auto expected = reference_bundle(body);
    if (read.ok() != expected.has_value())
        broken(read.ok() ? "a token reply decoded where the rules refuse it" : "a token reply refused where the rules decode it",
               body.substr(0, 200));
    if (!read.ok()) {
        // The refusal reaches the page and the log as text.
        const std::string shown = read.error().display();
        if (shown.empty() || !velmar::is_valid_utf8(shown)) broken("a refused token reply without a readable reason");
        return 0;
    }
    if (!(read.value() == *expected)) broken("a token reply decoded into other values than the rules give", body.substr(0, 200));
    // The account as the page gets it ("auth:ready"), read back.
    const std::string page_form = velmar::auth::web_user_to_json(read.value().user).dump();
    auto again = velmar::auth::parse_json_noting_duplicates(page_form);
    if (!again.ok()) broken("the account's page form is not JSON");
    auto user = velmar::auth::decode_web_user(again.value().value, again.value().duplicate_keys);
    if (!user.ok() || !(user.value() == read.value().user)) broken("the account changes through its page form");
    return 0;
}
