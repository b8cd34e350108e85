#pragma once
// Sign-out forgets the cached beta CDN token (the cache lives with the download code).

namespace velmar {
void clear_cdn_token_cache();
}
