// Dispatch of the page's commands. Asio lives in this file (task commands are spawned here).
#include "launcher/dispatch/command_table.hpp"

#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include "common/json_messages.hpp"
#include "common/json_read.hpp"
#include "launcher/logging/log.hpp"
#include "launcher/runtime/runtime.hpp"

namespace velmar {
namespace {

// Tag that the log lines for a throwing command body carry, shared by the event-loop and task
// paths.
constexpr std::string_view kModule = "velmar_launcher_lib::commands";

// Quotes the full cap although the callers test a member against kJsonMaxDepth - 1: the payload
// object around the member uses up the first level.
std::string too_deep_detail() { return fmt::format("nesting deeper than {} levels", kJsonMaxDepth); }

// Whether the page gave the argument's own member twice in its payload (the value holds the last one).
bool given_twice(const CommandPayload& payload, std::string_view key) {
    // With no duplicates noted, the pointer string is not built at all.
    const auto& given = payload.duplicate_keys();
    if (given.empty()) return false;
    // A member directly inside the payload has a one-token pointer, so key `path` is looked up as
    // `/path`. The whole string must match, so a duplicate deeper down, such as `/path/x`, does
    // not count against `path` here.
    const std::string pointer = "/" + json_pointer_token(key);
    return std::find(given.begin(), given.end(), pointer) != given.end();
}

CommandResult run_sync_guarded(const SyncCommand& body, App& app, const CommandArgs& args) {
    try {
        return body(app, args);
    } catch (const std::exception& e) {
        // A body should never throw; the call is still answered rather than left hanging.
        log::error(kModule, "command body threw", {{"command", args.command()}, {"error", e.what()}});
        return Error(e.what());
    }
}

// Takes body, args and reply by value so that they live in the coroutine frame after invoke() has
// returned. The app is held by reference and must outlive the task.
asio::awaitable<void> run_task(TaskCommand body, App& app, CommandArgs args, ReplyFn reply) {
    // Copied before args is moved into the body, because the catch block still needs the name for
    // its log line.
    std::string command = args.command();
    CommandResult result;
    try {
        result = co_await body(app, std::move(args));
    } catch (const std::exception& e) {
        log::error(kModule, "command body threw", {{"command", command}, {"error", e.what()}});
        result = Error(e.what());
    }
    // Stands outside the try, so an exception from reply itself is not caught and answered a
    // second time.
    reply(std::move(result));
}

}  // namespace

CommandPayload CommandPayload::from_json(nlohmann::json value, std::vector<std::string> duplicate_keys) {
    CommandPayload p;
    p.json_ = std::move(value);
    p.duplicate_keys_ = std::move(duplicate_keys);
    return p;
}

// An empty string still sets bytes_, so is_bytes() holds for it. json_ keeps the default empty
// object.
CommandPayload CommandPayload::from_bytes(std::string bytes) {
    CommandPayload p;
    p.bytes_ = std::move(bytes);
    return p;
}

const std::string& CommandPayload::bytes() const {
    // Gives the returned reference something to point to when the payload is JSON.
    static const std::string empty;
    return bytes_ ? *bytes_ : empty;
}

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view detail) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
}

// Used as the detail inside invalid_args_text, so the page sees the command and key twice:
// "invalid args `id` for command `open`: command open missing required key id".
std::string missing_key_detail(std::string_view command, std::string_view key) {
    return fmt::format("command {} missing required key {}", command, key);
}

std::string bytes_payload_detail(std::string_view command, std::string_view key) {
    return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key);
}

std::string command_not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

std::string invalid_type_detail(const nlohmann::json& found, std::string_view expected) {
    return jsonmsg::invalid_type(found, expected);
}

Error CommandArgs::invalid(std::string_view key, std::string_view detail) const {
    return Error(invalid_args_text(key, command_, detail));
}

// The returned pointer refers into this object's own payload, so it may be used only while this
// CommandArgs lives.
Result<const nlohmann::json*> CommandArgs::required(std::string_view key) const {
    // Tested first because json() of a bytes payload is an empty object: without this test the
    // page would be told that the key is missing.
    if (payload_.is_bytes()) return invalid(key, bytes_payload_detail(command_, key));
    const auto& j = payload_.json();
    // An array or a bare value holds no named members, so it is reported as a missing key.
    if (!j.is_object()) return invalid(key, missing_key_detail(command_, key));
    auto it = j.find(key);
    if (it == j.end()) return invalid(key, missing_key_detail(command_, key));
    // Which of the two the page meant is unclear: refused, like a record's own key given twice.
    if (given_twice(payload_, key)) return invalid(key, jsonmsg::duplicate_field(key));
    // Nothing walks (copies, redacts, writes) a page value nested past the cap.
    if (json_too_deep(*it, kJsonMaxDepth - 1)) return invalid(key, too_deep_detail());
    // A null member is handed on: the typed decoder rejects it in its own words.
    return &*it;
}

// Differs from required() in that a payload which is not an object counts as the argument being
// absent. A bytes payload still fails.
Result<const nlohmann::json*> CommandArgs::optional(std::string_view key) const {
    if (payload_.is_bytes()) return invalid(key, bytes_payload_detail(command_, key));
    const auto& j = payload_.json();
    if (!j.is_object()) return static_cast<const nlohmann::json*>(nullptr);
    auto it = j.find(key);
    // Comes before the null test: for `{"a":1,"a":null}` the value holds null, and testing null
    // first would pass the duplicate off as an absent argument.
    if (it != j.end() && given_twice(payload_, key)) return invalid(key, jsonmsg::duplicate_field(key));
    if (it == j.end() || it->is_null()) return static_cast<const nlohmann::json*>(nullptr);
    if (json_too_deep(*it, kJsonMaxDepth - 1)) return invalid(key, too_deep_detail());
    return &*it;
}

std::vector<std::string> CommandArgs::keys_given_twice(std::string_view key) const {
    std::vector<std::string> out;
    if (payload_.is_bytes() || payload_.duplicate_keys().empty()) return out;
    const auto& j = payload_.json();
    // On a JSON value that is not an object, find returns end(), so such a payload yields an empty
    // list.
    const auto it = j.find(key);
    if (it == j.end() || !it->is_object()) return out;
    // A key given twice is still a member (the value holds its last): its pointer names it.
    const std::string prefix = "/" + json_pointer_token(key) + "/";
    const auto& given = payload_.duplicate_keys();
    // Walks the members instead of the noted pointers, so a key is listed once at most, and only
    // keys directly inside the argument can match. For argument `profile` with `name` given twice,
    // the pointer sought is `/profile/name`.
    for (const auto& [name, value] : it->items())
        if (std::find(given.begin(), given.end(), prefix + json_pointer_token(name)) != given.end()) out.push_back(name);
    return out;
}

Result<std::string> CommandArgs::required_string(std::string_view key) const {
    auto member = required(key);
    if (!member.ok()) return std::move(member).error();
    // Also the place where a null member is refused, since required() lets null through.
    if (!(*member)->is_string()) return invalid(key, invalid_type_detail(**member, "a string"));
    return (*member)->get<std::string>();
}

Result<std::optional<std::string>> CommandArgs::optional_string(std::string_view key) const {
    auto member = optional(key);
    if (!member.ok()) return std::move(member).error();
    // Absent or null is a success holding an empty optional, which callers must tell apart from a
    // failed Result.
    if (*member == nullptr) return std::optional<std::string>{};
    if (!(*member)->is_string()) return invalid(key, invalid_type_detail(**member, "a string"));
    return std::optional<std::string>((*member)->get<std::string>());
}

Result<std::optional<bool>> CommandArgs::optional_bool(std::string_view key) const {
    auto member = optional(key);
    if (!member.ok()) return std::move(member).error();
    if (*member == nullptr) return std::optional<bool>{};
    // No conversion is made: 0, 1 or the string "true" is refused.
    if (!(*member)->is_boolean()) return invalid(key, invalid_type_detail(**member, "a boolean"));
    return std::optional<bool>((*member)->get<bool>());
}

// emplace leaves an existing entry as it was and reports false. The task slot stays empty, so
// runs_on must be consulted before either function is called.
bool CommandTable::add_sync(std::string name, SyncCommand body) {
    return commands_.emplace(std::move(name), Entry{RunsOn::EventLoop, std::move(body), {}}).second;
}

bool CommandTable::add_task(std::string name, TaskCommand body) {
    return commands_.emplace(std::move(name), Entry{RunsOn::Task, {}, std::move(body)}).second;
}

// The map's transparent comparator lets a string_view be looked up without building a string.
const CommandTable::Entry* CommandTable::find(std::string_view name) const {
    auto it = commands_.find(name);
    return it == commands_.end() ? nullptr : &it->second;
}

std::optional<CommandTable::RunsOn> CommandTable::runs_on(std::string_view name) const {
    const Entry* e = find(name);
    if (!e) return std::nullopt;
    return e->runs_on;
}

// False means only that the name is unknown. Failures of a known command travel through reply, and
// the return value is still true.
bool CommandTable::invoke(App& app, const std::string& name, CommandPayload payload, ReplyFn reply) const {
    const Entry* e = find(name);
    if (!e) return false;
    CommandArgs args(name, std::move(payload));
    if (e->runs_on == RunsOn::EventLoop) {
        reply(run_sync_guarded(e->sync, app, args));
        return true;
    }
    // The command exists, so the missing runtime is reported as its answer and not as an unknown
    // name.
    if (!app.runtime) {
        reply(Error("no task runtime to run command " + name));
        return true;
    }
    // Copies the std::function out of the table into the coroutine, while args and reply are moved
    // and must not be touched afterwards.
    app.runtime->spawn(run_task(e->task, app, std::move(args), std::move(reply)));
    return true;
}

}  // namespace velmar
