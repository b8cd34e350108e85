#include <asio/this_coro.hpp>

#include "launcher/commands/app.hpp"
#include "launcher/dovi/handler.hpp"
#include "launcher/runtime/runtime.hpp"
#include "launcher/state/app_state.hpp"

namespace velmar::dovi {

DoviHandler build_dovi_handler(const App& app) {
    DoviHandler h;
    h.registry = app.state->game_sessions;
    std::weak_ptr<Desktop> desktop = app.desktop;
    h.url_opener = std::make_shared<const dovi_url_opener>([desktop](const std::string& url) {
        if (auto d = desktop.lock()) (void)d->open_url(url);
    });
    h.session_provider = std::make_shared<const dovi_session_provider>(
        []() -> dovi_session_token_future { co_return SessionToken::error("sign-in is not available"); });
    h.auto_connect_type = std::make_shared<const dovi_auto_connect_type>([] { return auto_connect_type_value(""); });
    if (app.runtime) h.blocking = app.runtime->blocking_executor();
    return h;
}

}  // namespace velmar::dovi
