#include "launcher/auth/cdn_token_cache_hook.hpp"

#include "launcher/game/cdn_token.hpp"

namespace velmar {
void clear_cdn_token_cache() { game::clear_cdn_token_cache(); }
}  // namespace velmar
