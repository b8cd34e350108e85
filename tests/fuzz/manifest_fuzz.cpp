// Release manifest reader: any bytes give a manifest or an error; a manifest read back from its
// own serialisation is the same manifest.
#include "common/manifest.hpp"
#include "tests/fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto parsed = velmar::parse_manifest_json(velmar::fuzz::text(data, size));
    if (!parsed.ok()) return 0;
    auto written = velmar::serialize_manifest(*parsed);
    if (!written.ok()) return 0;
    auto again = velmar::parse_manifest_json(*written);
    if (!again.ok()) velmar::fuzz::broken("a serialised manifest does not read back");
    if (!(*again == *parsed)) velmar::fuzz::broken("a manifest changes through serialisation");
    return 0;
}
