/*
 * Wires an application handle to the rig's runtime, HTTP engine and recording desktop, and turns
 * the table's callback replies into a blocking call that tests can use in sequence.
 */
#include "tests/support/app_fixtures.hpp"

#include <chrono>
#include <future>
#include <memory>

#include <gtest/gtest.h>

namespace velmar::testing {

AppRig::AppRig() : EngineRig(4, 8) {
    app.desktop = desktop;
    // A plain pointer into the rig: a copy of `app` must not be used after the rig is gone.
    app.runtime = &runtime;
    app.http = engine;
}

std::vector<nlohmann::ordered_json> AppRig::statuses() const {
    std::vector<nlohmann::ordered_json> out;
    for (const auto& e : desktop->events())
        if (e.name == "game://status") out.push_back(e.payload);
    return out;
}

CommandResult invoke_command(const CommandTable& table, App& app, const std::string& name, CommandPayload payload) {
    // Shared with the reply, which may come after this call has given up.
    auto answer = std::make_shared<std::promise<CommandResult>>();
    // Taken before the call, since the reply may arrive while `invoke` is still running. A promise
    // takes one value, so a command must reply at most once.
    auto future = answer->get_future();
    if (!table.invoke(app, name, std::move(payload), [answer](CommandResult r) { answer->set_value(std::move(r)); })) {
        ADD_FAILURE() << "no such command " << name;
        return CommandResult(Error("no such command " + name));
    }
    if (future.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
        ADD_FAILURE() << name << " did not answer";
        return CommandResult(Error(name + " did not answer"));
    }
    return future.get();
}

}  // namespace velmar::testing
