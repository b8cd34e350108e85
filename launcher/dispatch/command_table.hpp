#pragma once
// The one table of the page's commands: name -> body, with the argument rules and error texts the
// page relies on. The desktop dispatcher and the headless harness both dispatch through it.
//
// Registering: each area adds its commands with one function declared in one of its headers, e.g.
//     void register_settings_commands(CommandTable& table);
// and launcher/command_set/all_commands.cpp, the one place that sees every area, includes that header and
// calls it.
//
// Event-loop commands run inside invoke() on the caller's thread and must do only local work.
// Task commands run as detached coroutines on the Runtime; their argument failures are reported
// from the task. A task body may be a lambda with captures: the task keeps its own copy of the
// std::function alive until the body has finished.

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "launcher/dispatch/app.hpp"

namespace velmar {

// Reply values keep the key order their records declare.
using CommandValue = nlohmann::ordered_json;
using CommandResult = Result<CommandValue>;

// What the page sent with the call: a JSON value (normally an object of named arguments) or raw bytes.
class CommandPayload {
public:
    CommandPayload() : json_(nlohmann::json::object()) {}
    // duplicate_keys: the JSON pointers of the members whose key the page gave twice in one object, as
    // read_json_noting_duplicates notes them (the value holds the last of each).
    static CommandPayload from_json(nlohmann::json value, std::vector<std::string> duplicate_keys = {});
    static CommandPayload from_bytes(std::string bytes);

    bool is_bytes() const { return bytes_.has_value(); }
    // The JSON payload (an empty object for a bytes payload).
    const nlohmann::json& json() const { return json_; }
    const std::string& bytes() const;
    const std::vector<std::string>& duplicate_keys() const { return duplicate_keys_; }

private:
    nlohmann::json json_;
    std::optional<std::string> bytes_;
    std::vector<std::string> duplicate_keys_;
};

// The arguments of one call. Every extractor fails with the page's full argument-failure text:
// "invalid args `{key}` for command `{command}`: {detail}".
class CommandArgs {
public:
    CommandArgs(std::string command, CommandPayload payload)
        : command_(std::move(command)), payload_(std::move(payload)) {}

    const std::string& command() const { return command_; }
    const CommandPayload& payload() const { return payload_; }

    // A required argument's JSON member (absent, given twice, non-object payload or bytes payload fail; a
    // null member is returned for the typed decoder to refuse).
    Result<const nlohmann::json*> required(std::string_view key) const;
    // An optional argument's member; nullptr when absent or null (a bytes payload or a member given twice
    // fails).
    Result<const nlohmann::json*> optional(std::string_view key) const;

    // The keys given twice directly inside the object of argument `key`, for the records that refuse them.
    std::vector<std::string> keys_given_twice(std::string_view key) const;

    Result<std::string> required_string(std::string_view key) const;
    Result<std::optional<std::string>> optional_string(std::string_view key) const;
    Result<std::optional<bool>> optional_bool(std::string_view key) const;

    // A required record: decode(member) returns the value or an Error whose message() is the
    // decoder's description of the mismatch.
    template <class T, class Decode>
    Result<T> required_record(std::string_view key, Decode decode) const {
        auto member = required(key);
        if (!member.ok()) return std::move(member).error();
        Result<T> r = decode(**member);
        if (!r.ok()) return invalid(key, r.error().message());
        return r;
    }

    // The argument-failure error for key with the given detail.
    Error invalid(std::string_view key, std::string_view detail) const;

private:
    std::string command_;
    CommandPayload payload_;
};

// Argument-failure texts, exposed for callers that decode on their own.
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view detail);
std::string missing_key_detail(std::string_view command, std::string_view key);
std::string bytes_payload_detail(std::string_view command, std::string_view key);
// The reply the framework gives for a name that is not a command.
std::string command_not_found_text(std::string_view name);
// A mismatch description in the JSON reader's words: "invalid type: integer `5`, expected a string".
std::string invalid_type_detail(const nlohmann::json& found, std::string_view expected);

using SyncCommand = std::function<CommandResult(App&, const CommandArgs&)>;
using TaskCommand = std::function<asio::awaitable<CommandResult>(App&, CommandArgs)>;
// Receives the call's answer exactly once: the value, or an error whose message() the page gets.
using ReplyFn = std::function<void(CommandResult)>;

class CommandTable {
public:
    enum class RunsOn { EventLoop, Task };

    // Adds a command; false (and no change) when the name is already taken.
    bool add_sync(std::string name, SyncCommand body);
    bool add_task(std::string name, TaskCommand body);

    bool contains(std::string_view name) const { return find(name) != nullptr; }
    std::optional<RunsOn> runs_on(std::string_view name) const;
    std::size_t size() const { return commands_.size(); }

    // Dispatches one call. A name that is not a command (exact, case-sensitive match) returns false
    // and leaves reply untouched: the caller answers command_not_found_text(name). Otherwise returns
    // true; an event-loop command has been answered before this returns, a task command is answered
    // from the task (app.runtime must be set).
    bool invoke(App& app, const std::string& name, CommandPayload payload, ReplyFn reply) const;

private:
    struct Entry {
        RunsOn runs_on;
        SyncCommand sync;
        TaskCommand task;
    };
    const Entry* find(std::string_view name) const;

    std::map<std::string, Entry, std::less<>> commands_;
};

}  // namespace velmar
