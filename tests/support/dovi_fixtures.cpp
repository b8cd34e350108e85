/*
 * Builds a DoviHandler whose session, URL and auto-connect hooks share one State with the test,
 * which can therefore change outcomes or read opened URLs after the handler is made.
 */
#include "tests/support/dovi_fixtures.hpp"

namespace velmar::testing {

dovi::DoviHandler DoviTestHooks::make(std::shared_ptr<GameSessionRegistry> registry, asio::any_io_executor blocking) const {
    dovi::DoviHandler h;
    h.registry = std::move(registry);
    // The lambdas keep this shared_ptr instead of the DoviTestHooks itself, so the handler may
    // outlive it.
    auto st = state;
    h.session_provider = std::make_shared<const dovi::dovi_session_provider>([st]() -> dovi::dovi_session_token_future {
        st->calls++;
        std::lock_guard lock(st->m);
        co_return st->session;
    });
    h.url_opener = std::make_shared<const dovi::dovi_url_opener>([st](const std::string& url) {
        std::lock_guard lock(st->m);
        st->opened.push_back(url);
    });
    h.auto_connect_type = std::make_shared<const dovi::dovi_auto_connect_type>([st] {
        std::lock_guard lock(st->m);
        return dovi::auto_connect_type_value(st->auto_connect);
    });
    h.blocking = std::move(blocking);
    return h;
}

}  // namespace velmar::testing
