// The beta channel's delivery token, as the website's reply to a beta-token request comes: the body
// read by the website reader, then as a token record. It ends in a token or an error, never a crash,
// and agrees with a reference reading of the record's rules: an object with the three keys (each once,
// any order, others ignored) or an array of exactly the three values; texts for the token and its path,
// a non-negative integer within 64 bits for the expiry. A token read goes into a delivery URL's query
// with its path percent-encoded so that it decodes back to the path.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/text.hpp"
#include "launcher/game/cdn_token.hpp"
#include "launcher/http/client.hpp"
#include "tests/fuzz/fuzz_support.hpp"
#include "tests/fuzz/key_count.hpp"

namespace {

using velmar::fuzz::broken;

std::optional<std::uint64_t> expires_of(const nlohmann::json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() == 0) return 0;  // "-0"
    return std::nullopt;
}

std::optional<velmar::CdnToken> reference_token(std::string_view body) {
    const auto read = velmar::fuzz::read_counting_keys(body);
    if (!read) return std::nullopt;
    const nlohmann::json& v = read->value;
    const nlohmann::json *token = nullptr, *path = nullptr, *expires = nullptr;
    if (v.is_array()) {
        if (v.size() != 3) return std::nullopt;
        token = &v[0];
        path = &v[1];
        expires = &v[2];
    } else if (v.is_object()) {
        for (const auto& [key, count] : read->top)
            if (count > 1) return std::nullopt;
        if (!v.contains("token") || !v.contains("tokenPath") || !v.contains("expires")) return std::nullopt;
        token = &v["token"];
        path = &v["tokenPath"];
        expires = &v["expires"];
    } else {
        return std::nullopt;
    }
    const auto e = expires_of(*expires);
    if (!token->is_string() || !path->is_string() || !e) return std::nullopt;
    return velmar::CdnToken{token->get<std::string>(), path->get<std::string>(), *e};
}

// The query's token_path value decoded: "%" and two upper-case hex digits, or a byte left as it is.
std::optional<std::string> percent_decoded(std::string_view encoded) {
    std::string out;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        const char c = encoded[i];
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += c;
            continue;
        }
        if (c != '%' || i + 2 >= encoded.size()) return std::nullopt;
        const int hi = velmar::hex_digit_value(encoded[i + 1]), lo = velmar::hex_digit_value(encoded[i + 2]);
        if (hi < 0 || lo < 0 || (encoded[i + 1] >= 'a') || (encoded[i + 2] >= 'a')) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

void check_url(const velmar::CdnToken& token, std::string_view url, char separator) {
    const std::string out = velmar::game::append_cdn_token(url, token);
    const std::string head = std::string(url) + separator + "token=" + token.token + "&token_path=";
    const std::string tail = "&expires=" + std::to_string(token.expires);
    if (out.size() < head.size() + tail.size() || out.compare(0, head.size(), head) != 0 ||
        out.compare(out.size() - tail.size(), tail.size(), tail) != 0)
        broken("a delivery URL not in the token query's form");
    const auto path = percent_decoded(std::string_view(out).substr(head.size(), out.size() - head.size() - tail.size()));
    if (!path || *path != token.token_path) broken("a token path that does not decode back from the query");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body = velmar::fuzz::text(data, size);
    const velmar::http::Reply reply{.status = 200, .body = std::string(body), .secret_body = true};
    auto value = velmar::http::read_json_response<nlohmann::json>(reply);
    std::optional<velmar::CdnToken> read;
    if (value.ok()) {
        auto token = velmar::game::read_cdn_token_reply(body);
        if (token.ok()) read = *token;
        else if (token.error().message().empty() || !velmar::is_valid_utf8(token.error().message()))
            broken("a refused token without a readable reason");
    }
    const auto expected = reference_token(body);
    if (read.has_value() != expected.has_value())
        broken(read ? "a token read where the rules refuse one" : "a token refused where the rules read one",
               body.substr(0, 200));
    if (!read) return 0;
    if (read->token != expected->token || read->token_path != expected->token_path || read->expires != expected->expires)
        broken("a token read with other values than the rules give", body.substr(0, 200));
    check_url(*read, "https://cdn.example/beta/store/ab/abcdef", '?');
    check_url(*read, "https://cdn.example/beta/manifest-beta.json?v=2", '&');
    return 0;
}
