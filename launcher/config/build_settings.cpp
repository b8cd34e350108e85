// Values set by the build (CMake cache variables), kept in this one file.
#include "launcher/config/context.hpp"

#ifndef VELMAR_UPDATER_PUBKEY
#error "VELMAR_UPDATER_PUBKEY must be defined by the build"
#endif
#ifndef VELMAR_UPDATER_ENDPOINT
#error "VELMAR_UPDATER_ENDPOINT must be defined by the build"
#endif

namespace velmar::config {

UpdaterSettings built_in_updater_settings() {
    return UpdaterSettings{true, {VELMAR_UPDATER_ENDPOINT}, VELMAR_UPDATER_PUBKEY};
}

}  // namespace velmar::config
