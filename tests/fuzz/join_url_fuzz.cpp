// Website URLs: the website base joined with a path the page names. The join agrees with a plain
// reading of its rule, and what the transfer then sends (encoded, parsed by curl) stays on the base's
// origin, so the website's token never goes along to another host.
#include <string>

#include "launcher/http/client.hpp"
#include "launcher/http/url.hpp"
#include "tests/fuzz/fuzz_support.hpp"

using velmar::fuzz::broken;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The base, a line feed, the path.
    velmar::fuzz::Input in(data, size);
    const std::string_view base = in.until('\n');
    const std::string_view path = in.rest();
    const std::string joined = velmar::http::join_url(base, path);

    const auto keep = base.find_last_not_of('/');
    std::string expected(base.substr(0, keep == std::string_view::npos ? 0 : keep + 1));
    expected += '/';
    expected += path.starts_with('/') ? path.substr(1) : path;
    if (joined != expected) broken("another join", joined);

    // What a transfer does with the URL: a control character is refused, anything else encoded.
    if (velmar::http::has_control_char(joined)) return 0;
    const auto origin = velmar::http::parse_http_url(velmar::http::encode_url(std::string(base)));
    const auto target = velmar::http::parse_http_url(velmar::http::encode_url(joined));
    if (origin && target && !velmar::http::same_origin(*origin, *target))
        broken("a path leads away from the website's origin", joined);
    return 0;
}
