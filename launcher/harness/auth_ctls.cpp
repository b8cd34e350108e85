// Control lines of the sign-in area: the boot restore, the credential store and the session.
#include <future>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "launcher/auth/records.hpp"
#include "launcher/auth/refresh.hpp"
#include "launcher/auth/session.hpp"
#include "launcher/harness/harness.hpp"
#include "launcher/harness/auth_ctls.hpp"
#include "launcher/runtime/runtime.hpp"
#include "launcher/state/app_state.hpp"

namespace velmar::harness {

// The handlers run on the thread that reads the input, so the next line is not read until one
// returns. An error they return becomes the answer's "err".
void register_auth_ctls(CtlRegistry& r) {
    // {"ctl":"boot_restore"}: runs the boot session restore and answers once it has emitted its event.
    r.add("boot_restore", [](Context& ctx, const nlohmann::json&) -> Result<nlohmann::ordered_json> {
        // The coroutine runs on the runtime's executor while this thread blocks on the future.
        // Other threads must therefore drive that executor, or the wait below would run out.
        auto done = asio::co_spawn(ctx.app.runtime->executor(), auth::restore_session_on_boot(ctx.app), asio::use_future);
        // Giving up does not cancel the restore: it goes on in the background and may still change
        // the session after this error is answered.
        if (done.wait_for(std::chrono::seconds(90)) != std::future_status::ready) return Error("boot restore still running");
        // Rethrows an exception that left the coroutine, so a failed restore is not answered as a
        // success.
        done.get();
        return nlohmann::ordered_json(nullptr);
    });
    // {"ctl":"credential_put","token":"R"}: stores R as the refresh token.
    r.add("credential_put", [](Context&, const nlohmann::json& line) -> Result<nlohmann::ordered_json> {
        if (!line.contains("token") || !line["token"].is_string()) return Error("token must be a string");
        auto written = auth::credential_store()->write(line["token"].get<std::string>());
        if (!written.ok()) return std::move(written).error();
        return nlohmann::ordered_json(nullptr);
    });
    // {"ctl":"credential_get"}: answers {"token": the stored refresh token or null}.
    r.add("credential_get", [](Context&, const nlohmann::json&) -> Result<nlohmann::ordered_json> {
        auto stored = auth::credential_store()->read();
        if (!stored.ok()) return std::move(stored).error();
        nlohmann::ordered_json out = nlohmann::ordered_json::object();
        // No stored token is an answer, {"token":null}, and not an error; only a failed read is
        // one.
        out["token"] = stored.value() ? nlohmann::ordered_json(*stored.value()) : nlohmann::ordered_json(nullptr);
        return out;
    });
    // {"ctl":"session_set","access_token":"A","expires_at":N,"user":{...}}: sets the session in memory.
    r.add("session_set", [](Context& ctx, const nlohmann::json& line) -> Result<nlohmann::ordered_json> {
        if (!line.contains("access_token") || !line["access_token"].is_string())
            return Error("access_token must be a string");
        // Takes whole JSON numbers only: 1700000000 passes, while 1700000000.5 and "1700000000"
        // are refused.
        if (!line.contains("expires_at") || !line["expires_at"].is_number_integer())
            return Error("expires_at must be an integer");
        if (!line.contains("user")) return Error("user is required");
        // Decoded before the lock is taken, like the checks above, so a refused line leaves the
        // session as it was.
        auto user = auth::decode_web_user(line["user"]);
        if (!user.ok()) return std::move(user).error().context("user");
        auto& session = *ctx.app.state->session;
        // Held over all three assignments, so code that takes the same mutex never sees a new
        // token with the old user.
        std::lock_guard lock(session.mutex);
        session.value.access_token = line["access_token"].get<std::string>();
        session.value.access_expires_at = line["expires_at"].get<std::int64_t>();
        session.value.user = std::move(user).value();
        return nlohmann::ordered_json(nullptr);
    });
}

}  // namespace velmar::harness
