// velmar_launcher of the demo world: the desktop launcher that checks releases with the world's manifest key
// and trusts the world's certificate authority besides the system's, both set before start-up through the
// same run-time overrides the harness uses. The product's entry (launcher/app/main.cpp) sets neither.
#include <string>
#include <utility>

#include "launcher/app/run.hpp"
#include "launcher/game/download_manifest.hpp"
#include "launcher/updater/updater.hpp"
#include "world_trust.hpp"

int main(int argc, char** argv) {
    velmar::game::set_manifest_public_key_override(std::string(VELMAR_WORLD_MANIFEST_PUBLIC_KEY));
    auto updater = *velmar::updater::configured_updater();
    updater.extra_ca_pem = std::string(velmar::world::kCaPem);
    velmar::updater::set_configured_updater(std::move(updater));
    return velmar::app::run(argc, argv);
}
