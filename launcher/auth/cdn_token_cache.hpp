#pragma once
// The beta channel's delivery token as the website issued it to the signed-in account, cached once per
// process. It belongs to the session: sign-out forgets it. Fetching and using it is the download code's
// (launcher/game/cdn_token.hpp).

#include <cstdint>
#include <optional>
#include <string>

namespace velmar {

struct CdnToken {
    std::string token;
    std::string token_path;  // "tokenPath"
    std::uint64_t expires = 0;
    bool operator==(const CdnToken&) const = default;
};

// Empties the process-wide cache (sign-out).
void clear_cdn_token_cache();

// The cached token, if any.
std::optional<CdnToken> cached_cdn_token();

// Puts a token in the cache (a successful fetch; tests).
void store_cdn_token(const CdnToken& token);

}  // namespace velmar
