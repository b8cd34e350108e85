#pragma once
// The application handle of the command and install tests: a runtime of its own, its HTTP engine and the
// recording desktop, and a page command invoked through the table with its answer awaited.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "launcher/dispatch/app.hpp"
#include "launcher/dispatch/command_table.hpp"
#include "launcher/harness/recording_desktop.hpp"
#include "tests/support/http_fixtures.hpp"

namespace velmar::testing {

// The state (settings, session) is the owner's to give: app.state stays empty here.
class AppRig : public EngineRig {
public:
    AppRig();

    std::shared_ptr<harness::RecordingDesktop> desktop = std::make_shared<harness::RecordingDesktop>();
    App app;

    // The "game://status" payloads so far.
    std::vector<nlohmann::ordered_json> statuses() const;
};

// One page command through the table, answered once its body has finished. An unknown name, or no answer
// within two minutes, fails the test and answers an error.
CommandResult invoke_command(const CommandTable& table, App& app, const std::string& name,
                             CommandPayload payload = CommandPayload());
inline CommandResult invoke_command(const CommandTable& table, App& app, const std::string& name, nlohmann::json args) {
    return invoke_command(table, app, name, CommandPayload::from_json(std::move(args)));
}

}  // namespace velmar::testing
