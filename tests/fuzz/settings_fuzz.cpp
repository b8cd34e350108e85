// Settings file: what load_settings does with the text (parse, merge over the defaults, decode)
// must end in settings or an error, never in an exception or a crash.
#include "launcher/settings/settings.hpp"
#include "launcher/settings/store.hpp"
#include "tests/fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const nlohmann::json defaults = velmar::settings_to_json(velmar::default_settings());
    auto parsed = velmar::parse_settings_text(velmar::fuzz::text(data, size));
    if (!parsed.ok()) return 0;
    nlohmann::json merged = defaults;
    velmar::merge_json(merged, std::move(*parsed));
    auto decoded = velmar::settings_from_json(merged);
    if (!decoded.ok()) return 0;
    // What the launcher writes back reads back the same.
    auto again = velmar::parse_settings_text(velmar::serialize_settings_pretty(*decoded));
    if (!again.ok()) velmar::fuzz::broken("written settings do not parse");
    auto redecoded = velmar::settings_from_json(*again);
    if (!redecoded.ok() || !(*redecoded == *decoded)) velmar::fuzz::broken("settings change through a save");
    return 0;
}
