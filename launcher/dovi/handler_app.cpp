/*
 * Gathers the application's services into one handler context, wrapping sign-in, the desktop and
 * the settings in closures that own what they use.
 */
#include "launcher/auth/refresh.hpp"
#include "launcher/dispatch/app.hpp"
#include "launcher/dovi/handler.hpp"
#include "launcher/runtime/runtime.hpp"
#include "launcher/settings/store.hpp"
#include "launcher/state/app_state.hpp"

namespace velmar::dovi {

DoviHandler build_dovi_handler(const App& app) {
    DoviHandler h;
    h.registry = app.state->game_sessions;
    // The coroutine below reads this copy through its closure, so a caller must keep the hook
    // alive while awaiting it.
    App running = app;
    h.session_provider = std::make_shared<const dovi_session_provider>([running]() -> dovi_session_token_future {
        auto token = co_await auth::fresh_access_token(running);
        if (!token.ok()) co_return SessionToken::error(token.error().full());
        if (!token.value()) co_return SessionToken::none();
        co_return SessionToken::token(std::move(*token.value()));
    });
    std::shared_ptr<Desktop> desktop = app.desktop;
    h.url_opener = std::make_shared<const dovi_url_opener>([desktop](const std::string& url) {
        if (desktop) (void)desktop->open_url(url);
    });
    std::shared_ptr<SettingsStore> settings = app.state->settings;
    h.auto_connect_type = std::make_shared<const dovi_auto_connect_type>([settings] {
        // Read afresh on each call; without a store the empty text yields "1".
        return auto_connect_type_value(settings ? settings_snapshot(*settings).game.auto_connect : std::string());
    });
    // Without a runtime the executor stays empty, and the peer check then runs inline.
    if (app.runtime) h.blocking = app.runtime->blocking_executor();
    h.http = app.http;
    return h;
}

}  // namespace velmar::dovi
