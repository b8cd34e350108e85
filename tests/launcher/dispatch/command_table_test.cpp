/*
 * Registers a few small commands in a command table and checks how the table finds them, reads
 * their arguments, words their failures and delivers their answers. Most tests send a payload
 * through the fixture's call helper, which hands it to the shared invoke helper and flattens the
 * result into a value or an error text. The timing test and the unknown-name test call invoke
 * directly, because they check when the reply callback runs, or that it does not run at all.
 * Synchronous commands reply inside invoke, while task commands are coroutines that reply from
 * another thread.
 */
#include <gtest/gtest.h>

#include <future>

#include "common/json_read.hpp"
#include "launcher/dispatch/command_table.hpp"
#include "launcher/runtime/runtime.hpp"
#include "tests/support/app_fixtures.hpp"

namespace velmar {
namespace {

using nlohmann::json;

// Every call's answer, as the page would see it: the value, or the error text.
struct Answer {
    // Tells which of the other two members counts: value when true, err when false. The one that
    // does not count keeps its default.
    bool ok = false;
    CommandValue value;
    std::string err;
};

// The error text is the outermost message alone, so an inner cause hidden under added context does
// not appear in it.
Answer answer_of(const CommandResult& r) {
    Answer a;
    a.ok = r.ok();
    if (r.ok()) a.value = *r;
    else a.err = r.error().message();
    return a;
}

class CommandTableTest : public ::testing::Test {
protected:
    // The bodies do little more than echo their arguments, so a wrong answer points to the table
    // or the argument reading and not to the command.
    CommandTableTest() {
        app_.runtime = &runtime_;
        table_.add_sync("game_install_root", [](App&, const CommandArgs& args) -> CommandResult {
            auto channel = args.optional_string("channel");
            if (!channel.ok()) return std::move(channel).error();
            return CommandValue(channel->value_or("live"));
        });
        table_.add_sync("log_set_level", [](App&, const CommandArgs& args) -> CommandResult {
            auto level = args.required_string("level");
            if (!level.ok()) return std::move(level).error();
            return CommandValue(*level);
        });
        table_.add_sync("log_wipe", [](App&, const CommandArgs&) -> CommandResult { return CommandValue(0); });
        // An error with added context, to show that the page receives "outer text" and not
        // "inner".
        table_.add_sync("failing", [](App&, const CommandArgs&) -> CommandResult {
            return Error("inner").context("outer text");
        });
        // A task takes its arguments by value, so they are kept in the coroutine's own frame. A
        // reference could outlive its object, since the body may run after invoke has returned.
        table_.add_task("api_get", [](App&, CommandArgs args) -> asio::awaitable<CommandResult> {
            auto path = args.required_string("path");
            if (!path.ok()) co_return std::move(path).error();
            auto auth = args.optional_bool("requireAuth");
            if (!auth.ok()) co_return std::move(auth).error();
            CommandValue v = CommandValue::object();
            v["path"] = *path;
            v["auth"] = auth->value_or(false);
            v["thread_is_worker"] = true;
            co_return v;
        });
    }

    // Works for both kinds of command: for a task, the helper gives back the finished result, so a
    // test can compare at once.
    Answer call(const std::string& name, CommandPayload payload) {
        return answer_of(testing::invoke_command(table_, app_, name, std::move(payload)));
    }
    Answer call_json(const std::string& name, const char* args) {
        return call(name, CommandPayload::from_json(json::parse(args)));
    }
    // As the page's bridge and the harness hand a payload on: with the keys it gave twice.
    static CommandPayload read_payload(const char* args) {
        // A parsed JSON object keeps one value per key, so repeated keys have to be noted during
        // reading and passed along separately. The text must be valid JSON, as the value is used
        // unchecked.
        auto read = read_json_noting_duplicates(args);
        return CommandPayload::from_json(std::move(*read.value), std::move(read.duplicate_keys));
    }

    // Declared ahead of app_, which holds a pointer to it, and so destroyed after both app_ and
    // the table.
    Runtime runtime_{2, 1};
    App app_;
    CommandTable table_;
};

TEST_F(CommandTableTest, UnknownNamesAreNotHandled) {
    bool replied = false;
    // Lookup is exact: letter case, a trailing space, a missing last letter and the empty name all
    // miss. A miss is reported by the return value alone, and the reply callback must stay
    // uncalled.
    for (const char* name : {"Log_wipe", "log_wipe ", "log_wip", "", "LOG_WIPE"}) {
        EXPECT_FALSE(table_.invoke(app_, name, CommandPayload(), [&](CommandResult) { replied = true; })) << name;
        EXPECT_EQ(command_not_found_text(name), std::string("Command ") + name + " not found");
    }
    EXPECT_FALSE(replied);
    // A name that is already taken is refused with false.
    EXPECT_FALSE(table_.add_sync("log_wipe", [](App&, const CommandArgs&) -> CommandResult { return CommandValue(1); }));
    EXPECT_EQ(table_.runs_on("api_get"), CommandTable::RunsOn::Task);
    EXPECT_EQ(table_.runs_on("log_wipe"), CommandTable::RunsOn::EventLoop);
}

TEST_F(CommandTableTest, ArgumentFailureTexts) {
    struct Case {
        const char* name;
        CommandPayload payload;
        const char* err;
    };
    // The texts are compared whole because the page sees them. An array payload counts as an
    // object without the key. A key given twice fails before its values are looked at: channel set
    // to null twice is an error, although a single null is accepted for this optional argument.
    const Case cases[] = {
        {"log_set_level", CommandPayload::from_json(json::object()),
         "invalid args `level` for command `log_set_level`: command log_set_level missing required key level"},
        {"log_set_level", CommandPayload::from_json(json::parse("[1]")),
         "invalid args `level` for command `log_set_level`: command log_set_level missing required key level"},
        {"log_set_level", CommandPayload::from_json(json::parse(R"({"level":5})")),
         "invalid args `level` for command `log_set_level`: invalid type: integer `5`, expected a string"},
        {"log_set_level", CommandPayload::from_json(json::parse(R"({"level":null})")),
         "invalid args `level` for command `log_set_level`: invalid type: null, expected a string"},
        {"game_install_root", CommandPayload::from_json(json::parse(R"({"channel":1})")),
         "invalid args `channel` for command `game_install_root`: invalid type: integer `1`, expected a string"},
        {"game_install_root", CommandPayload::from_bytes("\x01\x02"),
         "invalid args `channel` for command `game_install_root`: command game_install_root expected a value for key "
         "channel but the IPC call used a bytes payload"},
        {"api_get", CommandPayload::from_json(json::object()),
         "invalid args `path` for command `api_get`: command api_get missing required key path"},
        {"api_get", CommandPayload::from_json(json::parse(R"({"path":"/x","requireAuth":"yes"})")),
         "invalid args `requireAuth` for command `api_get`: invalid type: string \"yes\", expected a boolean"},
        {"failing", CommandPayload(), "outer text"},
        {"log_set_level", read_payload(R"({"level":"debug","level":"warn"})"),
         "invalid args `level` for command `log_set_level`: duplicate field `level`"},
        {"game_install_root", read_payload(R"({"channel":"live","channel":"beta"})"),
         "invalid args `channel` for command `game_install_root`: duplicate field `channel`"},
        {"game_install_root", read_payload(R"({"channel":null,"channel":null})"),
         "invalid args `channel` for command `game_install_root`: duplicate field `channel`"},
        {"api_get", read_payload(R"({"path":"/a","requireAuth":true,"requireAuth":false})"),
         "invalid args `requireAuth` for command `api_get`: duplicate field `requireAuth`"},
    };
    for (const auto& c : cases) {
        // The payload is copied for the call, which consumes it, while the case itself is
        // constant.
        auto a = call(c.name, c.payload);
        EXPECT_FALSE(a.ok) << c.name;
        EXPECT_EQ(a.err, c.err) << c.name;
    }
}

TEST_F(CommandTableTest, OptionalArgumentsAndPayloadsThatNeedNoArgument) {
    // For an optional argument, a missing key and an explicit null both mean none, and the command
    // falls back to "live".
    EXPECT_EQ(call_json("game_install_root", "{}").value, "live");
    EXPECT_EQ(call_json("game_install_root", R"({"channel":null,"app":1,"state":2})").value, "live");
    EXPECT_EQ(call_json("game_install_root", R"({"channel":"beta"})").value, "beta");
    EXPECT_EQ(call_json("game_install_root", "7").value, "live");  // not an object: no member, none
    // A member no argument takes is passed over, given twice or not, and so is what it holds.
    EXPECT_EQ(call("game_install_root", read_payload(R"({"channel":"beta","app":1,"app":2})")).value, "beta");
    EXPECT_EQ(call("log_set_level", read_payload(R"({"level":"info","x":{"k":1,"k":2}})")).value, "info");
    // Commands without JSON arguments answer whatever the payload.
    EXPECT_EQ(call("log_wipe", CommandPayload::from_bytes("xyz")).value, 0);
    EXPECT_EQ(call_json("log_wipe", "\"text\"").value, 0);
    auto a = call_json("api_get", R"({"path":"/api/news"})");
    ASSERT_TRUE(a.ok) << a.err;
    EXPECT_EQ(a.value["auth"], false);
    EXPECT_EQ(call_json("api_get", R"({"path":"/api/news","requireAuth":true})").value["auth"], true);
}

TEST_F(CommandTableTest, EventLoopCommandsAnswerBeforeInvokeReturnsTasksLater) {
    // A plain flag is enough, because the callback runs on this thread before invoke returns.
    bool answered = false;
    table_.invoke(app_, "log_wipe", CommandPayload(), [&](CommandResult) { answered = true; });
    EXPECT_TRUE(answered);

    // A task whose body waits on the caller is answered only after invoke has returned.
    std::promise<void> release;
    // A shared future can be copied into the closure and waited on through a const object. The
    // coroutine reads it from the closure and not from its own frame, so the registered closure
    // must stay alive until the task ends.
    auto released = release.get_future().share();
    table_.add_task("slow_task", [released](App&, CommandArgs) -> asio::awaitable<CommandResult> {
        released.wait();
        co_return CommandValue(nullptr);
    });
    std::promise<Answer> p;
    auto f = p.get_future();
    std::thread::id caller = std::this_thread::get_id();
    std::thread::id replier;
    EXPECT_TRUE(table_.invoke(app_, "slow_task", CommandPayload(), [&](CommandResult r) {
        // Stored before the promise is set. Getting the future's value orders the two threads, so
        // the test can read replier afterwards without a lock.
        replier = std::this_thread::get_id();
        p.set_value(answer_of(r));
    }));
    // A zero wait only looks at the state: the body is still held back, so no answer can exist
    // yet. Had the task run inside invoke, the call above would have blocked for good, as the
    // release comes after it.
    EXPECT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    release.set_value();
    auto a = f.get();
    EXPECT_TRUE(a.ok);
    EXPECT_TRUE(a.value.is_null());
    EXPECT_TRUE(replier != caller);
}

TEST_F(CommandTableTest, ThrowingBodyStillAnswers) {
    table_.add_sync("throws", [](App&, const CommandArgs&) -> CommandResult { throw std::runtime_error("bug"); });
    // The unreachable co_return is what makes this lambda a coroutine. Without it the exception
    // would leave a plain function at the call, not the awaited task.
    table_.add_task("throws_task", [](App&, CommandArgs) -> asio::awaitable<CommandResult> {
        throw std::runtime_error("task bug");
        co_return CommandValue(nullptr);
    });
    // The exception's own text becomes the error message, for both kinds of command.
    EXPECT_EQ(call("throws", CommandPayload()).err, "bug");
    EXPECT_EQ(call("throws_task", CommandPayload()).err, "task bug");
}

}  // namespace
}  // namespace velmar
