// Launcher-update inputs from the update server: the update description document, and the
// minisign public key and signature texts. The first byte picks the reader.
#include "launcher/updater/document.hpp"
#include "launcher/updater/minisign.hpp"
#include "launcher/updater/updater.hpp"
#include "tests/fuzz/fuzz_support.hpp"

using namespace velmar::updater;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const auto body = velmar::fuzz::text(data + 1, size - 1);
    switch (data[0] % 3) {
    case 0: {
        auto doc = parse_update_document(body);
        if (doc.ok()) {
            const TargetInfo target{"1.2.0", "linux", "x86_64", std::string("bin")};
            (void)decide_offer(*doc, target);
        }
        break;
    }
    case 1:
        (void)parse_minisign_public_key(body);
        break;
    default:
        (void)parse_minisign_signature(body);
        break;
    }
    return 0;
}
