// The website's replies to what a running game client asks for: a game token (its text and lifetime)
// and a shop checkout (the page to open). The first byte picks which; the rest is the body, read by the
// website reader and then by the reply's reader, never crashing. Each agrees with a reference reading
// of its rules: the token a JSON string under "token", the lifetime an integer within 64 signed bits
// under "expiresInSeconds" and otherwise 600; the checkout page a JSON string under "checkoutUrl". A
// checkout page goes to the browser only as an https address with a host and without blanks.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "common/text.hpp"
#include "launcher/dovi/handler.hpp"
#include "launcher/http/client.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

using velmar::fuzz::broken;
using nlohmann::json;

std::optional<velmar::dovi::GameTokenReply> reference_game_token(const json& v) {
    if (!v.is_object() || !v.contains("token") || !v["token"].is_string()) return std::nullopt;
    velmar::dovi::GameTokenReply out{v["token"].get<std::string>(), 600};
    if (v.contains("expiresInSeconds")) {
        const json& life = v["expiresInSeconds"];
        if (life.is_number_unsigned()) {
            if (life.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                out.lifetime_seconds = static_cast<std::int64_t>(life.get<std::uint64_t>());
        } else if (life.is_number_integer()) {
            out.lifetime_seconds = life.get<std::int64_t>();
        }
    }
    return out;
}

std::optional<std::string> reference_checkout(const json& v) {
    if (!v.is_object() || !v.contains("checkoutUrl") || !v["checkoutUrl"].is_string()) return std::nullopt;
    return v["checkoutUrl"].get<std::string>();
}

void check_browser_address(const std::string& url) {
    if (!velmar::dovi::is_https_url(url)) return;
    if (!velmar::ascii_iequals(url.substr(0, 8), "https://") || url.size() == 8)
        broken("a checkout page opened that is not an https address");
    const char first = url[8];
    if (first == '/' || first == '?' || first == '#' || first == '@' || first == ':')
        broken("a checkout page opened without a host");
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7F) broken("a checkout page opened with a blank or a control character in it");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool checkout = data[0] & 1;
    const velmar::http::Reply reply{.status = 200, .body = std::string(velmar::fuzz::text(data + 1, size - 1))};
    auto value = velmar::http::read_json_response<json>(reply);
    if (!value.ok()) {
        // What the game client or the log gets instead.
        const std::string shown = value.error().display();
        if (shown.empty() || !velmar::is_valid_utf8(shown)) broken("a refused reply without a readable reason");
        return 0;
    }
    if (checkout) {
        const auto url = velmar::dovi::read_checkout_reply(value.value());
        if (url != reference_checkout(value.value())) broken("a checkout reply read against its rules", reply.body.substr(0, 200));
        if (url) check_browser_address(*url);
        return 0;
    }
    const auto token = velmar::dovi::read_game_token_reply(value.value());
    const auto expected = reference_game_token(value.value());
    if (token.has_value() != expected.has_value() ||
        (token && (token->token != expected->token || token->lifetime_seconds != expected->lifetime_seconds)))
        broken("a game-token reply read against its rules", reply.body.substr(0, 200));
    return 0;
}
