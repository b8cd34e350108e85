// The harness's control lines: one registration call per area, each declared in its area's header.
#include <chrono>
#include <thread>

#include "launcher/harness/auth_ctls.hpp"
#include "launcher/harness/dovi_ctls.hpp"
#include "launcher/harness/harness.hpp"
#include "launcher/harness/updater_ctls.hpp"

namespace velmar::harness {

namespace {

void register_base_ctls(CtlRegistry& r) {
    // {"ctl":"sleep","ms":N}: pauses the reading of input (running tasks go on), then answers.
    r.add("sleep", [](Context&, const nlohmann::json& line) -> Result<nlohmann::ordered_json> {
        const auto& ms = line.contains("ms") ? line["ms"] : nlohmann::json(nullptr);
        if (!ms.is_number() || ms.get<double>() < 0) return Error("ms must be a non-negative number");
        std::this_thread::sleep_for(std::chrono::milliseconds(ms.get<std::int64_t>()));
        return nlohmann::ordered_json(nullptr);
    });
    // {"ctl":"quit"}: ends the input here, as its end would.
    r.add("quit", [](Context& ctx, const nlohmann::json&) -> Result<nlohmann::ordered_json> {
        ctx.stop_reading = true;
        return nlohmann::ordered_json(nullptr);
    });
}

}  // namespace

void register_all_ctls(CtlRegistry& registry) {
    register_base_ctls(registry);
    register_updater_ctls(registry);
    register_auth_ctls(registry);
    register_dovi_ctls(registry);
}

}  // namespace velmar::harness
