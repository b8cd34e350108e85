// The sign-in callback request as the loopback server reads it: where the head ends, its
// Content-Length, the request line, then the callback query of its target.
#include <string>

#include "launcher/auth/login.hpp"
#include "launcher/auth/loopback_server.hpp"
#include "tests/fuzz/fuzz_support.hpp"

using namespace velmar::auth;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto buf = velmar::fuzz::text(data, size);
    if (auto head = detail::find_head_end(buf)) {
        if (head->first + head->second > size) velmar::fuzz::broken("the head ends past the bytes received");
        constexpr std::size_t cap = 64 * 1024 + 1;
        if (detail::content_length(buf, head->first, cap) > cap) velmar::fuzz::broken("Content-Length past its cap");
    }
    if (auto line = detail::parse_request_line(buf)) (void)parse_callback_query(line->second);
    (void)parse_callback_query(buf);
    return 0;
}
