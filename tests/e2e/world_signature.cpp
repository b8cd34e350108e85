// The manifest check compiled with the world's public key in place of the configured one; linked before
// the launcher library, it stands in for that library's own copy.
#define VELMAR_MANIFEST_PUBLIC_KEY VELMAR_WORLD_MANIFEST_PUBLIC_KEY
#include "launcher/game/signature.cpp"
