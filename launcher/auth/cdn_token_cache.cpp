/*
 * Keeps at most one token for the process behind a mutex; storing replaces the old one, and
 * reading hands out a copy. Expiry is not checked here, so a reader has to look at it.
 */
#include "launcher/auth/cdn_token_cache.hpp"

#include <mutex>

namespace velmar {
namespace {

struct TokenCache {
    std::mutex mutex;
    std::optional<CdnToken> token;
};

TokenCache& cache() {
    static TokenCache c;
    return c;
}

}  // namespace

void clear_cdn_token_cache() {
    auto& c = cache();
    std::lock_guard<std::mutex> g(c.mutex);
    c.token.reset();
}

std::optional<CdnToken> cached_cdn_token() {
    auto& c = cache();
    std::lock_guard<std::mutex> g(c.mutex);
    return c.token;
}

void store_cdn_token(const CdnToken& token) {
    auto& c = cache();
    std::lock_guard<std::mutex> g(c.mutex);
    c.token = token;
}

}  // namespace velmar
