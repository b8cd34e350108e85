// A call of the page as the bridge decodes it: the argument text read with the common reader, which
// notes the keys given twice, then every argument the commands take pulled out of it by the command
// table's extractors and decoders.
// Each ends in a value or an argument failure that the bridge can send back as JSON text, never in
// an exception or a crash. Input: the command name, a line feed, the argument text.
#include <string>

#include "common/json_read.hpp"
#include "common/text.hpp"
#include "launcher/dispatch/command_table.hpp"
#include "launcher/general/log_commands.hpp"
#include "launcher/settings/settings.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

using velmar::fuzz::broken;

// What the bridge does with a failure: its text as one JSON string (the strict writer: a text that
// is not UTF-8 would throw here).
void reject(const std::string& text) {
    if (text.empty()) broken("a failure without a text");
    if (!velmar::is_valid_utf8(text)) broken("a failure text that is not UTF-8");
    (void)nlohmann::json(text).dump();
}

template <class R>
void argument(const R& r) {
    if (r.ok()) return;
    if (r.error().message().rfind("invalid args `", 0) != 0) broken("an argument failure in another form");
    reject(r.error().message());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = velmar::fuzz::text(data, size);
    const auto nl = input.find('\n');
    // The page's command names reach the bridge as text.
    const std::string command = velmar::utf8_lossy(input.substr(0, nl));
    const std::string_view text = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);

    auto read = velmar::read_json_noting_duplicates(text);
    if (!read.ok()) {
        reject("invalid args for command " + command + ": " + read.error.message);
        return 0;
    }
    const velmar::CommandArgs args(
        command, velmar::CommandPayload::from_json(std::move(*read.value), std::move(read.duplicate_keys)));
    argument(args.optional_string("channel"));
    argument(args.required_string("path"));
    argument(args.optional_bool("requireAuth"));
    argument(args.required_string("level"));
    // The log viewer's record refuses a key the page gave twice.
    argument(args.required_record<velmar::LogRecentArgs>("args", [&](const nlohmann::json& j) {
        return velmar::log_recent_args_from_json(j, args.keys_given_twice("args"));
    }));
    auto payload = args.required_record<velmar::WebviewLogPayload>("payload", velmar::webview_log_payload_from_json);
    argument(payload);
    if (payload.ok()) {
        // The line the launcher then writes: redacted, bounded, and written out as JSON text.
        const auto ev = velmar::webview_log_event(*payload);
        if (!velmar::is_valid_utf8(ev.message)) broken("a page log message that is not UTF-8");
        (void)ev.fields.dump();
    }
    auto next = args.required_record<velmar::LauncherSettings>("next", [](const nlohmann::json& v) {
        return velmar::settings_from_json(v);
    });
    argument(next);
    if (next.ok()) {
        // settings_save's reply and file: the settings written out read back the same.
        auto again = velmar::read_json(velmar::serialize_settings_pretty(*next));
        if (!again.ok()) broken("saved settings do not read back");
        auto decoded = velmar::settings_from_json(*again.value);
        if (!decoded.ok() || !(*decoded == *next)) broken("settings change through a save");
    }
    return 0;
}
