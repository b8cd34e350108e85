/*
 * Keeps the running game sessions in one list behind a mutex and sets up the state that commands
 * and tasks share. Lookups and snapshot return copies, so a caller holds nothing that points into
 * the list, and changes go back in by key or instance id. AppState holds its parts by shared_ptr,
 * and makes each channel's flag and install lock on first request.
 */
#include "launcher/state/app_state.hpp"

#include <algorithm>
#include <set>

#include <sodium.h>

namespace velmar {
namespace {

constexpr char kKeyAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// 10 characters, each uniform over the 62: the top 6 bits of a secure random word, redrawn on 62 or 63.
std::string new_session_key() {
    // A function-local static: libsodium is set up once, before the first draw, even when two
    // threads ask for a key together.
    static const bool ready = sodium_init() >= 0;
    (void)ready;
    std::string key;
    key.reserve(10);
    while (key.size() < 10) {
        // The shift leaves 0 to 63. Taking the remainder by 62 instead would map 62 and 63 onto A
        // and B and make those two twice as likely.
        std::uint32_t index = randombytes_random() >> 26;
        if (index < 62) key += kKeyAlphabet[index];
    }
    return key;
}

}  // namespace

GameSessionRegistry::Registered GameSessionRegistry::register_session(std::int64_t account_id, std::string login,
                                                                      std::string nickname, std::string language,
                                                                      std::string channel) {
    std::lock_guard lock(mutex_);
    std::set<std::int32_t> used;
    for (const auto& s : sessions_) used.insert(s.instance_id);
    // With 0, 1 and 3 in use the new id is 2, so an id given up by remove() can come back for a
    // later session.
    std::int32_t id = 0;
    while (used.count(id)) ++id;
    GameSession entry;
    entry.key = new_session_key();
    entry.login = std::move(login);
    entry.nickname = std::move(nickname);
    entry.language = std::move(language);
    entry.channel = std::move(channel);
    entry.account_id = account_id;
    entry.instance_id = id;
    // Copied, not moved, because the key is still read for the return value.
    sessions_.push_back(entry);
    return {id, entry.key};
}

std::optional<GameSession> GameSessionRegistry::find(const std::string& key) const {
    std::lock_guard lock(mutex_);
    for (const auto& s : sessions_)
        if (s.key == key) return s;
    return std::nullopt;
}

std::optional<GameSession> GameSessionRegistry::find_by_instance(std::int32_t instance_id) const {
    std::lock_guard lock(mutex_);
    for (const auto& s : sessions_)
        if (s.instance_id == instance_id) return s;
    return std::nullopt;
}

// An unknown key changes nothing and is not reported, as when the session was removed before its
// token arrived.
void GameSessionRegistry::set_game_token(const std::string& key, GameToken token) {
    std::lock_guard lock(mutex_);
    for (auto& s : sessions_) {
        if (s.key == key) {
            s.game_token = std::move(token);
            return;
        }
    }
}

std::size_t GameSessionRegistry::count_channel(const std::string& channel) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(sessions_.begin(), sessions_.end(), [&](const GameSession& s) { return s.channel == channel; }));
}

void GameSessionRegistry::remove(std::int32_t instance_id) {
    std::lock_guard lock(mutex_);
    sessions_.erase(std::remove_if(sessions_.begin(), sessions_.end(),
                                   [&](const GameSession& s) { return s.instance_id == instance_id; }),
                    sessions_.end());
}

std::vector<GameSession> GameSessionRegistry::snapshot() const {
    std::lock_guard lock(mutex_);
    return sessions_;
}

AppState::AppState(std::shared_ptr<SettingsStore> settings_store)
    : session(std::make_shared<Guarded<AuthSession>>()),
      dovi_port(std::make_shared<std::atomic<std::uint16_t>>(0)),
      game_sessions(std::make_shared<GameSessionRegistry>()),
      update_status(std::make_shared<Guarded<UpdateStatus>>()),
      settings(std::move(settings_store)) {}

std::shared_ptr<std::atomic<bool>> AppState::channel_flag(const std::string& channel) {
    std::lock_guard lock(maps_mutex_);
    // A new channel starts as a null pointer and is filled under the same lock, so all callers for
    // one channel share one flag.
    auto& slot = channel_flags_[channel];
    if (!slot) slot = std::make_shared<std::atomic<bool>>(false);
    return slot;
}

std::shared_ptr<AsyncMutex> AppState::channel_install_lock(const std::string& channel) {
    std::lock_guard lock(maps_mutex_);
    // maps_mutex_ covers only this lookup; the caller waits on the returned lock after it is
    // released.
    auto& slot = install_locks_[channel];
    if (!slot) slot = std::make_shared<AsyncMutex>();
    return slot;
}

}  // namespace velmar
