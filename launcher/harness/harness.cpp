/*
 * Reads one JSON request per line and answers each with a JSON line. run_lines parses a line and
 * hands it to handle_ctl or handle_cmd. Control lines run to their end on the reading thread,
 * while commands go through the command table and may answer later, from another thread and out of
 * order, so callers match them by id. PendingCalls counts the commands still open, and
 * OutputWriter's lock keeps answers from different threads apart.
 */
#include "launcher/harness/harness.hpp"

#include <algorithm>
#include <cstdio>
#include <istream>
#include <optional>

#include "common/base64.hpp"
#include "common/json_messages.hpp"
#include "common/json_read.hpp"
#include "launcher/settings/settings.hpp"

namespace velmar::harness {
namespace {

using OJson = nlohmann::ordered_json;

Result<std::string> decode_base64(const std::string& text) {
    auto out = velmar::decode_base64(text, Base64Padding::optional, "\r\n ");
    if (!out) return Error("bytes is not valid base64");
    return std::move(*out);
}

// Used both for requests refused at once and for finished commands. The id goes back just as it
// came, whatever its JSON type.
void answer_call(Context& ctx, const nlohmann::json& id, CommandResult result) {
    OJson line = OJson::object();
    line["id"] = id;
    if (result.ok()) line["ok"] = std::move(*result);
    else line["err"] = result.error().message();
    ctx.out.write(line);
}

// A member the harness reads given twice in a line is refused: which one was meant is unclear (a
// control line naming session_set and then quit ran quit). A call's own members are its envelope's (id,
// cmd, args, bytes: what args holds is the command's, which refuses what it reads twice); a control
// line's are all of it, its name and every parameter. Returns the first such member, named by its path.
enum class LineKind { call, control };
std::optional<std::string> member_twice(const std::vector<std::string>& duplicate_keys, LineKind kind) {
    if (kind == LineKind::control) {
        if (duplicate_keys.empty()) return std::nullopt;
        // Drops the leading slash of the JSON pointer: "/user/id" is reported as "user/id".
        return duplicate_keys.front().substr(1);
    }
    // Compares whole pointers, so "/args" matches but "/args/next" does not and is left to the
    // command. With several repeated, the first in this order is named.
    for (const char* member : {"id", "cmd", "args", "bytes"})
        if (std::find(duplicate_keys.begin(), duplicate_keys.end(), std::string("/") + member) != duplicate_keys.end())
            return member;
    return std::nullopt;
}

std::string member_twice_text(const std::string& member) {
    return "invalid request line: " + jsonmsg::duplicate_field(member);
}

// duplicate_keys: those of the request line; the call's own are those under "/args".
void handle_cmd(Context& ctx, const nlohmann::json& req, const std::vector<std::string>& duplicate_keys) {
    const auto twice = member_twice(duplicate_keys, LineKind::call);
    // An id given twice is answered as null, since either value could be the wrong one.
    const nlohmann::json id = req.contains("id") && twice != "id" ? req["id"] : nlohmann::json(nullptr);
    if (twice) {
        answer_call(ctx, id, Error(member_twice_text(*twice)));
        return;
    }
    // run_lines has checked that the member exists. Reading a missing key of a const json with []
    // is undefined, so that check must stay ahead of this call.
    if (!req["cmd"].is_string()) {
        answer_call(ctx, id, Error("cmd must be a string"));
        return;
    }
    const std::string name = req["cmd"].get<std::string>();
    CommandPayload payload;
    // When both are present bytes wins and args is not looked at; with neither, the payload stays
    // as constructed.
    if (req.contains("bytes")) {
        if (!req["bytes"].is_string()) {
            answer_call(ctx, id, Error("bytes must be a base64 string"));
            return;
        }
        auto raw = decode_base64(req["bytes"].get<std::string>());
        if (!raw.ok()) {
            answer_call(ctx, id, std::move(raw).error());
            return;
        }
        payload = CommandPayload::from_bytes(std::move(*raw));
    } else if (req.contains("args")) {
        std::vector<std::string> own;
        // Makes the pointers relative to args: "/args/next" loses its first five characters and
        // becomes "/next". Repeats elsewhere in the line are not passed on.
        for (const auto& pointer : duplicate_keys)
            if (pointer.starts_with("/args/")) own.push_back(pointer.substr(5));
        payload = CommandPayload::from_json(req["args"], std::move(own));
    }
    // Counted before invoke, because a command may finish inside it. Counted afterwards,
    // finished() would find zero and do nothing, the count would then stay at one and wait_idle()
    // would never return.
    ctx.pending.started();
    PendingCalls* pending = &ctx.pending;
    Context* c = &ctx;
    // The callback may run after this function has returned, so it holds its own copy of the id.
    // The Context is held by pointer and must outlive every open call.
    bool handled = ctx.commands.invoke(ctx.app, name, std::move(payload), [c, pending, id](CommandResult r) {
        // Answers before the count drops, so once wait_idle() returns every counted call has its
        // line written.
        answer_call(*c, id, std::move(r));
        pending->finished();
    });
    // Settles the call here, which relies on invoke not running the callback when it returns
    // false; otherwise there would be two answers.
    if (!handled) {
        answer_call(ctx, id, Error(command_not_found_text(name), ErrorKind::not_found));
        ctx.pending.finished();
    }
}

void handle_ctl(Context& ctx, const CtlRegistry& ctls, const nlohmann::json& req,
                const std::vector<std::string>& duplicate_keys) {
    OJson answer = OJson::object();
    if (const auto twice = member_twice(duplicate_keys, LineKind::control)) {
        // As a call's answer names no id given twice, this one names no control given twice.
        answer["ctl"] = twice != "ctl" && req["ctl"].is_string() ? req["ctl"] : nlohmann::json(nullptr);
        answer["err"] = member_twice_text(*twice);
        ctx.out.write(answer);
        return;
    }
    if (!req["ctl"].is_string()) {
        answer["ctl"] = req["ctl"];
        answer["err"] = "ctl must be a string";
        ctx.out.write(answer);
        return;
    }
    const std::string name = req["ctl"].get<std::string>();
    answer["ctl"] = name;
    const CtlHandler* handler = ctls.find(name);
    if (!handler) {
        answer["err"] = "unknown control line " + name;
        ctx.out.write(answer);
        return;
    }
    // Control lines are not counted as pending: the handler has finished by the time its answer is
    // written.
    auto result = (*handler)(ctx, req);
    if (!result.ok()) {
        answer["err"] = result.error().full();
    } else if (result->is_object()) {
        // Copies the handler's members beside the name. A member called "ctl" is skipped so that
        // it cannot replace the name, and a null result leaves just {"ctl":name}.
        for (auto it = result->begin(); it != result->end(); ++it)
            if (it.key() != "ctl") answer[it.key()] = it.value();
    }
    ctx.out.write(answer);
}

}  // namespace

void OutputWriter::write(const nlohmann::ordered_json& line) {
    // Built before the lock is taken, so a long answer does not hold up other threads while it is
    // turned into text.
    std::string text = dump_json(line);
    std::lock_guard lock(mutex_);
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stdout);
    // Flushed per line, since output to a pipe is buffered and a program waiting for this answer
    // would otherwise not see it yet.
    std::fflush(stdout);
}

void PendingCalls::started() {
    std::lock_guard lock(mutex_);
    ++count_;
}

void PendingCalls::finished() {
    std::lock_guard lock(mutex_);
    // The count is unsigned, so going below zero would wrap to a huge number and wait_idle() would
    // block.
    if (count_) --count_;
    if (count_ == 0) cv_.notify_all();
}

void PendingCalls::wait_idle() {
    std::unique_lock lock(mutex_);
    // The condition is tested before the first wait, so an idle harness returns at once, and again
    // after each wake-up.
    cv_.wait(lock, [this] { return count_ == 0; });
}

// Returns without waiting for open calls; that is left to wait_idle().
void run_lines(std::istream& in, Context& ctx, const CtlRegistry& ctls) {
    std::string text;
    // The flag is tested before getline, so after a quit the following line stays unread.
    while (!ctx.stop_reading && std::getline(in, text)) {
        // getline removes only the line feed, so input with CRLF endings still carries the
        // carriage return.
        if (!text.empty() && text.back() == '\r') text.pop_back();
        // Blank lines are skipped without an answer, so answers cannot be matched to input by
        // counting lines.
        if (text.find_first_not_of(" \t") == std::string::npos) continue;
        auto read = read_json_noting_duplicates(text);
        if (!read.ok()) {
            OJson line = OJson::object();
            line["id"] = nullptr;
            line["err"] = std::string("invalid request line: ") + read.error.message;
            ctx.out.write(line);
            continue;
        }
        nlohmann::json req = std::move(*read.value);
        // A line with both members is treated as a control line, and its "cmd" is then just
        // another parameter.
        if (req.is_object() && req.contains("ctl")) {
            handle_ctl(ctx, ctls, req, read.duplicate_keys);
        } else if (req.is_object() && req.contains("cmd")) {
            handle_cmd(ctx, req, read.duplicate_keys);
        } else {
            OJson line = OJson::object();
            line["id"] = req.is_object() && req.contains("id") ? req["id"] : nlohmann::json(nullptr);
            line["err"] = "request needs \"cmd\" or \"ctl\"";
            ctx.out.write(line);
        }
    }
}

}  // namespace velmar::harness
