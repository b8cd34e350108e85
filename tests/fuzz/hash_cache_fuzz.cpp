// The packer's hash cache file: any text gives a cache or an error; a cache reads back from its
// own serialisation unchanged.
#include "packer/hash_cache.hpp"
#include "tests/fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto parsed = kitpress::parse_hash_cache(velmar::fuzz::text(data, size));
    if (!parsed.ok()) return 0;
    auto again = kitpress::parse_hash_cache(kitpress::serialize_hash_cache(*parsed));
    if (!again.ok()) velmar::fuzz::broken("a serialised hash cache does not read back");
    if (*again != *parsed) velmar::fuzz::broken("a hash cache changes through serialisation");
    return 0;
}
