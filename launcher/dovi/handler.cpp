/*
 * Answers what a running game client asks of the launcher: who is logged in, a few settings, a
 * game token, and a shop checkout. The session registry is the shared state, searched by session
 * key or instance id, and freshly minted game tokens are stored back into it. Token and checkout
 * requests follow the same path: ask the session provider for the launcher's access token, POST to
 * the website with it as bearer, then decode the JSON reply. A checkout is triggered by reading a
 * specially formed setting and runs detached, so its outcome reaches the log and the URL opener
 * but not the game.
 */
#include "launcher/dovi/handler.hpp"

#include <charconv>
#include <chrono>
#include <limits>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "launcher/http/client.hpp"
#include "launcher/logging/log.hpp"
#include "launcher/runtime/runtime.hpp"

namespace velmar::dovi {
namespace {

constexpr std::string_view kShopPrefix = "[SHOP]|";
constexpr std::int64_t kTokenReuseMarginSeconds = 60;
// Applies when the website's reply gives no usable lifetime.
constexpr std::int64_t kDefaultTokenLifetimeSeconds = 600;

log::Fields dovi_fields(log::Fields more = log::Fields::object()) {
    return log::target_fields("dovi", std::move(more));
}

// The session provider's answer, or an error text when the hook throws or is missing.
asio::awaitable<SessionToken> ask_session(const std::shared_ptr<const dovi_session_provider>& provider) {
    // Both the shared pointer and the std::function inside it can be empty, and calling an empty
    // function would throw.
    if (!provider || !*provider) co_return SessionToken::error("no session provider");
    try {
        co_return co_await (*provider)();
    } catch (const std::exception& e) {
        // Turns an exception into the Error kind, so callers have one failure path to handle.
        co_return SessionToken::error(e.what());
    }
}

// A website POST; without an engine (a handler built for tests that make no call) it fails.
asio::awaitable<http::ApiResult<nlohmann::json>> post_website(const std::shared_ptr<http::Engine>& engine, std::string path,
                                                              nlohmann::json body, std::string bearer,
                                                              http::BodyLog log = http::BodyLog::Redacted,
                                                              http::Redirects redirects = http::Redirects::AnyOrigin) {
    // Reported as a network error, so the callers' ordinary ok() check covers this case too.
    if (!engine) co_return http::ApiResult<nlohmann::json>(http::ApiError::network("no HTTP engine"));
    auto call = http::post_json<nlohmann::json>(*engine, std::move(path), std::move(body), std::move(bearer), log, redirects);
    co_return co_await std::move(call);
}

}  // namespace

std::int64_t unix_now_seconds() {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // A system clock set before 1970 yields 0 instead of a negative time.
    return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

// Addition overflows only when both operands have the same sign, so the sign of b alone tells
// which limit was crossed: the maximum plus 1 stays the maximum, the minimum plus -1 stays the
// minimum.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t out;
    if (__builtin_add_overflow(a, b, &out))
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return out;
}

// Here the test on b is reversed, because subtracting a negative number pushes the result up: 5
// minus the minimum gives the maximum.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    std::int64_t out;
    if (__builtin_sub_overflow(a, b, &out))
        return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return out;
}

// Accepts one optional sign followed by decimal digits only: "+42" gives 42 and "-7" gives -7,
// while "", "-", "+-3", " 5" and "4a" give nothing.
std::optional<std::int64_t> parse_user_id(std::string_view text) {
    std::string_view digits = text;
    bool negative = false;
    // from_chars does not accept a leading plus, so the sign is taken off here and only a minus is
    // put back later.
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    // Parse with the sign attached so that the most negative value fits.
    std::string signed_text = negative ? "-" + std::string(digits) : std::string(digits);
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
    // Catches numbers outside 64 bits: 9223372036854775808 is refused, though the same digits with
    // a minus fit.
    if (ec != std::errc() || end != signed_text.data() + signed_text.size()) return std::nullopt;
    return value;
}

bool is_https_url(std::string_view url) {
    constexpr std::string_view scheme = "https://";
    // Requiring more than the bare scheme also guarantees that rest is not empty when front() is
    // called on it.
    if (url.size() <= scheme.size() || !ascii_iequals(url.substr(0, scheme.size()), scheme)) return false;
    std::string_view rest = url.substr(scheme.size());
    char first = rest.front();
    if (first == '/' || first == '?' || first == '#' || first == '@' || first == ':') return false;
    // No control characters or blanks anywhere: the opener hands the text to the system as is.
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7F) return false;
    return true;
}

// The token is mandatory, the lifetime is not: a reply without a string token yields nothing,
// while an odd lifetime merely falls back to the default.
std::optional<GameTokenReply> read_game_token_reply(const nlohmann::json& body) {
    if (!body.is_object()) return std::nullopt;
    auto token = body.find("token");
    if (token == body.end() || !token->is_string()) return std::nullopt;
    GameTokenReply out{token->get<std::string>(), kDefaultTokenLifetimeSeconds};
    if (auto it = body.find("expiresInSeconds"); it != body.end()) {
        // The JSON library keeps parsed non-negative integers as unsigned, so 3600 takes the
        // second branch and -5 the first. A fraction, a string or a number above the signed 64-bit
        // maximum leaves the default of 600 in place.
        if (it->is_number_integer() && !it->is_number_unsigned())
            out.lifetime_seconds = it->get<std::int64_t>();
        else if (it->is_number_unsigned() &&
                 it->get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
            out.lifetime_seconds = static_cast<std::int64_t>(it->get<std::uint64_t>());
    }
    return out;
}

// Returns the text as received; the checkout task tests it with is_https_url before opening it.
std::optional<std::string> read_checkout_reply(const nlohmann::json& body) {
    if (!body.is_object()) return std::nullopt;
    auto it = body.find("checkoutUrl");
    if (it == body.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Every other text, the empty one included, maps to "1", which is also what dovi_settings_get
// answers without a hook.
std::string auto_connect_type_value(std::string_view auto_connect) {
    return auto_connect == "lastCharacter" ? "2" : "1";
}

std::string dovi_connect(const DoviHandler& handler, std::int32_t instance_id) {
    auto session = handler.registry->find_by_instance(instance_id);
    // Logged as unsigned, so an instance id of -1 appears as 4294967295.
    auto id = static_cast<std::uint32_t>(instance_id);
    if (session) {
        log::info(kHandlerModule, "connect ok", dovi_fields({{"instance_id", id}}));
        return session->key;
    }
    log::warn(kHandlerModule, "connect: unknown instance", dovi_fields({{"instance_id", id}}));
    // An unknown instance gets this text as an ordinary string reply, not as a protocol error.
    return "no-account";
}

std::string dovi_user_info_get(const DoviHandler& handler, const std::string& session_key) {
    auto session = handler.registry->find(session_key);
    return session ? session->login : "no-account";
}

std::string dovi_settings_get(const DoviHandler& handler, const asio::any_io_executor& executor,
                              const std::string& session_key, const std::string& setting_key) {
    std::string_view k = setting_key;
    // substr shortens itself to the key's length, so a key shorter than the prefix simply compares
    // unequal.
    if (k.substr(0, kShopPrefix.size()) == kShopPrefix) {
        std::string_view rest = k.substr(kShopPrefix.size());
        auto bar = rest.find('|');
        // "[SHOP]|gold|42" splits into product "gold" and user "42". Without a second bar the
        // product is the whole rest and the user stays empty, so no checkout starts. Further bars
        // stay in the user part, as in "a|b|c" giving "b|c", which the task later refuses as
        // non-numeric.
        std::string_view product = rest.substr(0, bar);
        std::string_view user = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
        if (!product.empty() && !user.empty()) {
            // Only a running game client of ours may open a checkout page.
            if (!handler.registry->find(session_key)) {
                log::warn(kHandlerModule, "shop checkout: unknown game session", dovi_fields());
            } else {
                // Posted, so the task starts only after this call has been answered.
                asio::post(executor, [executor, product = std::string(product), user = std::string(user),
                                      provider = handler.session_provider, opener = handler.url_opener,
                                      engine = handler.http]() mutable {
                    // The lambda owns copies because product and user are views into the caller's
                    // setting key, which may be gone by now. They are moved on into the
                    // coroutine's by-value parameters, since the lambda itself does not outlive
                    // the task.
                    asio::co_spawn(executor,
                                   shop_checkout_task(std::move(product), std::move(user), std::move(provider),
                                                      std::move(opener), std::move(engine)),
                                   asio::detached);
                });
            }
        }
        // The same answer is given whether a checkout was posted, refused or malformed.
        return "ignore";
    }
    if (k == "language") {
        auto session = handler.registry->find(session_key);
        // A session key that is not registered gets French.
        return session ? session->language : "fr";
    }
    if (k == "connectionPort") return "448";
    if (k == "autoConnectType") {
        if (handler.auto_connect_type && *handler.auto_connect_type) return (*handler.auto_connect_type)();
        return "1";
    }
    return "ignore";
}

std::string dovi_version_get() { return VELMAR_LAUNCHER_VERSION; }

void dovi_release_exit_and_repair(const DoviHandler& handler, const std::string& session_key) {
    // The key lets anyone holding it mint game tokens: log which client asked, never the key.
    log::Fields f = dovi_fields({{"session", "***redacted***"}});
    // The request is logged for an unknown key as well, only without an instance id.
    if (auto session = handler.registry->find(session_key))
        f["instance_id"] = static_cast<std::uint32_t>(session->instance_id);
    log::info(kHandlerModule, "release_exitAndRepair requested", std::move(f));
}

// Takes the handler and key by value, so the hooks, engine and registry pointer stay alive in the
// frame across the awaits. The steps run from cheap to costly: registry lookup, cached token,
// launcher session, website.
asio::awaitable<std::variant<std::string, DoviError>> dovi_get_game_token(DoviHandler handler, std::string session_key) {
    auto session = handler.registry->find(session_key);
    // An unregistered key ends here, before the session provider or the website is involved.
    if (!session) {
        log::warn(kHandlerModule, "auth_getGameToken: unknown session", dovi_fields());
        co_return DoviError{3, "unknown game session"};
    }
    const auto instance_id = static_cast<std::uint32_t>(session->instance_id);
    if (session->game_token) {
        // The comparison is strict: a token with 61 seconds left is reused, one with 60 is minted
        // anew. A token with the default lifetime of 600 seconds is thus reused for roughly its
        // first 540.
        if (saturating_sub(session->game_token->expires_at, unix_now_seconds()) > kTokenReuseMarginSeconds)
            co_return session->game_token->token;
        log::info(kHandlerModule, "cached game token stale; re-minting", dovi_fields({{"instance_id", instance_id}}));
    }

    SessionToken access = co_await ask_session(handler.session_provider);
    if (access.kind == SessionToken::Kind::Error) {
        log::warn(kHandlerModule, "auth_getGameToken: session refresh failed", dovi_fields({{"error", access.text}}));
        co_return DoviError{1001, access.text};
    }
    // No session is kept apart from a failed refresh: the client gets code 2001 here and 1001 for
    // the error above.
    if (access.kind == SessionToken::Kind::None) {
        log::warn(kHandlerModule, "auth_getGameToken: launcher session expired", dovi_fields());
        co_return DoviError{2001, "launcher session expired"};
    }

    // The reply is the game's token: never logged.
    auto mint = post_website(handler.http, "/api/launcher/game-token", nullptr, access.text, http::BodyLog::Never,
                             http::Redirects::SameOrigin);
    auto reply = co_await std::move(mint);
    if (!reply.ok()) {
        const std::string why = reply.error().display();
        log::warn(kHandlerModule, "auth_getGameToken mint failed", dovi_fields({{"error", why}}));
        co_return DoviError{1001, why};
    }
    auto read = read_game_token_reply(reply.value());
    if (!read) {
        const std::string why = "game-token response missing 'token'";
        log::warn(kHandlerModule, "auth_getGameToken mint failed", dovi_fields({{"error", why}}));
        co_return DoviError{1001, why};
    }
    // The clock is read after the reply has arrived, so the lifetime counts from then. The
    // saturating addition keeps a huge lifetime at the maximum instead of wrapping into the past.
    GameToken minted{std::move(read->token), saturating_add(unix_now_seconds(), read->lifetime_seconds)};
    // Must come before the return below, which moves the token out of minted. The registry is
    // addressed by key again, not through the session looked up before the awaits.
    handler.registry->set_game_token(session_key, minted);
    log::info(kHandlerModule, "minted game token", dovi_fields({{"instance_id", instance_id}}));
    co_return std::move(minted.token);
}

// Runs detached with nobody waiting for a result, so each failure is logged and ends the task.
// By-value parameters keep the hooks and the engine alive until then.
asio::awaitable<void> shop_checkout_task(std::string product_key, std::string user_id,
                                         std::shared_ptr<const dovi_session_provider> session_provider,
                                         std::shared_ptr<const dovi_url_opener> url_opener,
                                         std::shared_ptr<http::Engine> engine) {
    SessionToken access = co_await ask_session(session_provider);
    // A failed refresh and an absent session are treated alike, as there is no client reply in
    // which to tell them apart.
    if (access.kind != SessionToken::Kind::Token) {
        log::warn(kHandlerModule, "shop checkout: no fresh session", dovi_fields());
        co_return;
    }
    // The product key is the game client's to choose, of any length up to a Thrift string's: its log
    // lines carry a bounded excerpt. The request sends it whole.
    const std::string logged_key = log::bounded_text(product_key);
    auto fail = [&](const std::string& why) {
        log::warn(kHandlerModule, "shop checkout failed", dovi_fields({{"error", why}, {"product_key", logged_key}}));
    };
    // Checked before the request is built, so a malformed user id never reaches the website.
    auto uid = parse_user_id(user_id);
    if (!uid) {
        fail("non-numeric userId from game");
        co_return;
    }
    // Keys sort as productKey, userId: the order the website expects.
    nlohmann::json body = {{"productKey", product_key}, {"userId", *uid}};
    // The bearer and the order are the website's: a redirect to another origin is refused.
    auto checkout = post_website(engine, "/api/launcher/shop/checkout", std::move(body), access.text, http::BodyLog::Redacted,
                                 http::Redirects::SameOrigin);
    auto reply = co_await std::move(checkout);
    if (!reply.ok()) {
        fail(reply.error().display());
        co_return;
    }
    auto url = read_checkout_reply(reply.value());
    if (!url) {
        fail("checkout response missing 'checkoutUrl'");
        co_return;
    }
    // The address comes from the network and goes to the system's URL handler: only web pages over TLS.
    if (!is_https_url(*url)) {
        fail("checkout url is not an https address");
        co_return;
    }
    log::info(kHandlerModule, "shop checkout url received", dovi_fields({{"product_key", logged_key}}));
    // Without an opener the task ends after the log line above.
    if (url_opener && *url_opener) (*url_opener)(*url);
}

}  // namespace velmar::dovi
