// The general commands in the command table: about data, the log viewer and the connection test.
#include "launcher/general/general_commands.hpp"

#include "launcher/general/about.hpp"
#include "launcher/general/log_commands.hpp"
#include "launcher/general/network_test.hpp"
#include "launcher/http/engine.hpp"
#include "launcher/runtime/runtime.hpp"
#include "launcher/settings/store.hpp"
#include "launcher/state/app_state.hpp"

namespace velmar {

namespace {

CommandResult about_info_cmd(App& app, const CommandArgs&) { return about_info_to_json(about_info(app)); }

// The reply array keeps the order of log_recent, oldest record first. With no log folder it is an
// empty array, not an error.
CommandResult log_recent_cmd(App&, const CommandArgs& args) {
    // The parsed object holds only the last value of a repeated key, so the list of repeated keys
    // is passed beside it; a repeated "limit" or "after" is refused.
    auto a = args.required_record<LogRecentArgs>(
        "args", [&](const nlohmann::json& j) { return log_recent_args_from_json(j, args.keys_given_twice("args")); });
    if (!a.ok()) return std::move(a).error();
    CommandValue out = CommandValue::array();
    for (const auto& r : log_recent(*a)) out.push_back(log_record_to_json(r));
    return out;
}

// Replies with the filter text after trimming, so " debug " comes back as "debug". Empty text, or
// a filter that does not parse, is an error and leaves the current filter in place.
CommandResult log_set_level_cmd(App&, const CommandArgs& args) {
    auto level = args.required_string("level");
    if (!level.ok()) return std::move(level).error();
    auto r = log_set_level(*level);
    if (!r.ok()) return std::move(r).error();
    return CommandValue(std::move(*r));
}

CommandResult log_open_folder_cmd(App& app, const CommandArgs&) {
    // log_open_folder takes a reference, so the pointer must be checked before it is dereferenced.
    if (!app.desktop) return make_error("desktop not available");
    if (auto st = log_open_folder(*app.desktop); !st.ok()) return std::move(st).error();
    return CommandValue(nullptr);
}

// The number counts deleted files only; a file that could merely be emptied is not in it.
CommandResult log_wipe_cmd(App&, const CommandArgs&) { return CommandValue(log_wipe()); }

CommandResult log_from_webview_cmd(App&, const CommandArgs& args) {
    auto p = args.required_record<WebviewLogPayload>("payload", webview_log_payload_from_json);
    if (!p.ok()) return std::move(p).error();
    log_from_webview(*p);
    return CommandValue(nullptr);
}

asio::awaitable<CommandResult> network_test_connection_task(App& app, CommandArgs) {
    // Checked in this order because settings is reached through state; test_connection later
    // dereferences app.http without a check of its own.
    if (!app.state || !app.state->settings || !app.http) co_return make_error("application state not available");
    // A copy: a save during the test does not change it.
    const Network net = settings_snapshot(*app.state->settings).network;
    const ProxySettings proxy{net.proxy_mode, net.proxy_host, net.proxy_port};
    // Named, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
    auto probe_all = test_connection(app, proxy);
    auto r = co_await std::move(probe_all);
    // An endpoint that does not answer is still an entry in the list. An error here means the test
    // could not start, as when the updater's trust cannot be built.
    if (!r.ok()) co_return std::move(r).error();
    co_return endpoint_checks_to_json(*r);
}

}  // namespace

void register_general_commands(CommandTable& table) {
    table.add_sync("about_info", about_info_cmd);
    table.add_sync("log_recent", log_recent_cmd);
    table.add_sync("log_set_level", log_set_level_cmd);
    table.add_sync("log_open_folder", log_open_folder_cmd);
    table.add_sync("log_wipe", log_wipe_cmd);
    table.add_sync("log_from_webview", log_from_webview_cmd);
    // The one entry added as a task: it is a coroutine that waits for network replies, while the
    // others return their result directly.
    table.add_task("network_test_connection", network_test_connection_task);
}

}  // namespace velmar
