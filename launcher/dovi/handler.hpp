#pragma once
// The game-client server's handler context and its method handlers. The Dovi code reaches sign-in,
// the settings and the desktop only through the hooks held here, and the running game clients only
// through the game-session registry.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "launcher/dovi/protocol.hpp"
#include "launcher/platform/peer.hpp"
#include "launcher/state/app_state.hpp"

namespace velmar {
struct App;
}
namespace velmar::http {
class Engine;
}

namespace velmar::dovi {

inline constexpr std::string_view kHandlerModule = "velmar_launcher_lib::dovi::handler";

// What the session accessor yields: a bearer token, none (the player must sign in again), or an error text.
struct SessionToken {
    enum class Kind { Token, None, Error };
    Kind kind = Kind::None;
    std::string text;  // the token or the error text

    static SessionToken token(std::string t) { return {Kind::Token, std::move(t)}; }
    static SessionToken none() { return {Kind::None, {}}; }
    static SessionToken error(std::string e) { return {Kind::Error, std::move(e)}; }
};

// Each call starts a new, separately allocated wait on the session accessor.
using dovi_session_token_future = asio::awaitable<SessionToken>;
using dovi_session_provider = std::function<dovi_session_token_future()>;
// Opens a URL with the system's default handler; failures are dropped.
using dovi_url_opener = std::function<void(const std::string&)>;
// "1" or "2" from the current game.autoConnect setting.
using dovi_auto_connect_type = std::function<std::string()>;

// Copies share the registry and the hooks.
struct DoviHandler {
    std::shared_ptr<GameSessionRegistry> registry;
    std::shared_ptr<const dovi_session_provider> session_provider;
    std::shared_ptr<const dovi_url_opener> url_opener;
    std::shared_ptr<const dovi_auto_connect_type> auto_connect_type;
    // Where blocking work (the peer lookup) runs, so a slow one holds up only its own connection and
    // never a worker thread.
    asio::any_io_executor blocking;
    // The game clients the launcher started: only they and what they start are served.
    std::shared_ptr<const platform::GameClients> game_clients = std::make_shared<platform::GameClients>();
    // The website calls (game tokens, shop checkout).
    std::shared_ptr<http::Engine> http;
};

// Registry from the application state; hooks over sign-in, the desktop URL opener and the settings.
DoviHandler build_dovi_handler(const App& app);

// "2" for exactly "lastCharacter", else "1".
std::string auto_connect_type_value(std::string_view auto_connect);

std::string dovi_connect(const DoviHandler& handler, std::int32_t instance_id);
std::string dovi_user_info_get(const DoviHandler& handler, const std::string& session_key);
// Answers at once; a "[SHOP]|" key also starts a checkout on the calling coroutine's executor.
std::string dovi_settings_get(const DoviHandler& handler, const asio::any_io_executor& executor,
                              const std::string& session_key, const std::string& setting_key);
std::string dovi_version_get();
void dovi_release_exit_and_repair(const DoviHandler& handler, const std::string& session_key);

// The game token of a session: from its cache while more than 60 s remain, else minted at the website.
asio::awaitable<std::variant<std::string, DoviError>> dovi_get_game_token(DoviHandler handler, std::string session_key);

// Asks the website for a checkout page for the product and account and opens it in the browser.
// Nothing is reported back; failures are logged.
asio::awaitable<void> shop_checkout_task(std::string product_key, std::string user_id,
                                         std::shared_ptr<const dovi_session_provider> session_provider,
                                         std::shared_ptr<const dovi_url_opener> url_opener,
                                         std::shared_ptr<http::Engine> engine);

// Helpers with their own rules, exposed for tests.
std::int64_t unix_now_seconds();
std::int64_t saturating_add(std::int64_t a, std::int64_t b);
std::int64_t saturating_sub(std::int64_t a, std::int64_t b);
// A decimal signed 64-bit integer: optional sign, digits, nothing else.
std::optional<std::int64_t> parse_user_id(std::string_view text);
// Only absolute https URLs with a host are handed to the browser.
bool is_https_url(std::string_view url);

// A game-token reply: its "token" text and the lifetime it gives in seconds (600 when it gives none
// that fits a signed 64-bit integer); none without a "token" text.
struct GameTokenReply {
    std::string token;
    std::int64_t lifetime_seconds = 0;
};
std::optional<GameTokenReply> read_game_token_reply(const nlohmann::json& body);
// The "checkoutUrl" text of a checkout reply; none without one.
std::optional<std::string> read_checkout_reply(const nlohmann::json& body);

}  // namespace velmar::dovi
