// velmar_launcher of the demo world: the desktop launcher that checks releases with the world's manifest key,
// trusts the world's certificate authority besides the system's and takes launcher updates signed with the
// world's update key, all given to start-up in place of the built-in ones, as the harness takes them from its
// flags. The product's entry (launcher/app/main.cpp) gives none of them.
#include <string>
#include <utility>

#include <sodium.h>

#include "launcher/app/run.hpp"
#include "world_trust.hpp"

namespace {

// The updater takes its key as the standard base64 of the public-key file's text.
std::string base64(std::string_view text) {
    std::string out(sodium_base64_encoded_len(text.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the trailing NUL
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    velmar::app::Overrides overrides;
    overrides.manifest_public_key = std::string(VELMAR_WORLD_MANIFEST_PUBLIC_KEY);
    auto updater = velmar::updater::default_updater_config(VELMAR_LAUNCHER_VERSION);
    updater.extra_ca_pem = std::string(velmar::world::kCaPem);
    updater.pubkey = base64(velmar::world::kUpdatePublicKeyFile);
    overrides.updater = std::make_shared<const velmar::updater::UpdaterConfig>(std::move(updater));
    return velmar::app::run(argc, argv, overrides);
}
