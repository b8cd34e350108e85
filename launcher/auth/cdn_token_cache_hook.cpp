/*
 * Gives the linker an empty fallback that a strong definition replaces.
 */
#include "launcher/auth/cdn_token_cache_hook.hpp"

namespace velmar {
[[gnu::weak]] void clear_cdn_token_cache() {}
}  // namespace velmar
