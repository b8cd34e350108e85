#pragma once
// Sign-out forgets the cached beta CDN token. The download code defines the real function; until
// it is linked in, a weak no-op stands in (there is then no cache to clear).

namespace velmar {
void clear_cdn_token_cache();
}
