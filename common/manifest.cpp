/*
 * Names a platform and sums totals by destination, not by blob: a 10-byte blob with two Windows
 * destinations adds 20 bytes and 2 files.
 */
#include "common/manifest.hpp"

namespace velmar {

std::string_view platform_name(Platform platform) { return platform == Platform::Windows ? "windows" : "macos"; }

Totals compute_totals(const std::vector<Blob>& blobs) {
    Totals t;
    for (const auto& b : blobs) {
        for (const auto& d : b.destinations) {
            auto& p = d.platform == Platform::Windows ? t.windows : t.macos;
            p.bytes += b.size;
            p.files += 1;
        }
    }
    return t;
}

}  // namespace velmar
