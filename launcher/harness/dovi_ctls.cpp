// Control lines of the game-client server: start it, register game sessions, and name processes
// that count as started game clients.
#include <future>
#include <mutex>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "launcher/dovi/server.hpp"
#include "launcher/harness/harness.hpp"
#include "launcher/harness/dovi_ctls.hpp"
#include "launcher/platform/peer.hpp"
#include "launcher/runtime/runtime.hpp"
#include "launcher/state/app_state.hpp"

namespace velmar::harness {

namespace {

Result<std::string> text_member(const nlohmann::json& line, const char* name) {
    if (!line.contains(name) || !line[name].is_string()) return Error(std::string(name) + " must be a string");
    return line[name].get<std::string>();
}

}  // namespace

void register_dovi_ctls(CtlRegistry& r) {
    // {"ctl":"dovi_start"}: starts the server once (as the setup hook does) and answers {"port":P}.
    r.add("dovi_start", [](Context& ctx, const nlohmann::json&) -> Result<nlohmann::ordered_json> {
        static std::mutex once;
        std::lock_guard lock(once);
        if (ctx.app.state->dovi_port->load() == 0) {
            auto done = asio::co_spawn(ctx.app.runtime->executor(), dovi::start_dovi_server(ctx.app), asio::use_future);
            done.get();
        }
        auto port = ctx.app.state->dovi_port->load();
        if (port == 0) return Error("Dovi failed to start");
        nlohmann::ordered_json out = nlohmann::ordered_json::object();
        out["port"] = port;
        return out;
    });
    // {"ctl":"game_session_add","login":..,"nickname":..,"language":..,"channel":..,"account_id":N}:
    // registers a running game client's session; answers {"key":K,"instance_id":I}.
    r.add("game_session_add", [](Context& ctx, const nlohmann::json& line) -> Result<nlohmann::ordered_json> {
        auto login = VELMAR_TRY(text_member(line, "login"));
        auto nickname = VELMAR_TRY(text_member(line, "nickname"));
        auto language = VELMAR_TRY(text_member(line, "language"));
        auto channel = VELMAR_TRY(text_member(line, "channel"));
        if (!line.contains("account_id") || !line["account_id"].is_number_integer())
            return Error("account_id must be an integer");
        auto reg = ctx.app.state->game_sessions->register_session(line["account_id"].get<std::int64_t>(),
                                         std::move(login), std::move(nickname), std::move(language), std::move(channel));
        nlohmann::ordered_json out = nlohmann::ordered_json::object();
        out["key"] = reg.key;
        out["instance_id"] = static_cast<std::uint32_t>(reg.instance_id);
        return out;
    });
    // {"ctl":"dovi_allow_pid","pid":N}: treats process N (and what it starts) as a started game client.
    r.add("dovi_allow_pid", [](Context&, const nlohmann::json& line) -> Result<nlohmann::ordered_json> {
        if (!line.contains("pid") || !line["pid"].is_number_integer() || line["pid"].get<std::int64_t>() <= 0)
            return Error("pid must be a positive integer");
        platform::add_game_client_pid(line["pid"].get<std::int64_t>());
        return nlohmann::ordered_json(nullptr);
    });
}

}  // namespace velmar::harness
