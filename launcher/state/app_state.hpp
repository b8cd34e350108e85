#pragma once
// The launcher's one piece of shared state, built once at start-up and handed to every command and task.
// Its plain locks are held only for short reads and updates, never across a wait, and never nest.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "launcher/runtime/async_mutex.hpp"

namespace velmar {

class SettingsStore;  // launcher/settings/store.hpp

// The signed-in account as the website describes it.
struct WebUser {
    std::int64_t id = 0;
    std::string login;
    std::string nickname;
    std::int32_t role = 0;
    bool beta_access = false;
    bool operator==(const WebUser&) const = default;
};

// Signed-in state: the access token lives only here, in memory.
struct AuthSession {
    std::optional<std::string> access_token;
    std::optional<std::int64_t> access_expires_at;  // Unix seconds
    std::optional<WebUser> user;
    std::optional<std::string> pending_state;  // state value of a sign-in in progress
};

struct GameToken {
    std::string token;
    std::int64_t expires_at = 0;  // Unix seconds
    bool operator==(const GameToken&) const = default;
};

// One running game client known to the launcher.
struct GameSession {
    std::string key;
    std::string login;
    std::string nickname;
    std::string language;
    std::string channel;
    std::optional<GameToken> game_token;
    std::int64_t account_id = 0;
    std::int32_t instance_id = 0;
    bool operator==(const GameSession&) const = default;
};

// The launcher self-update record; JSON keys are the field names in this order.
struct UpdateStatus {
    std::string current_version = VELMAR_LAUNCHER_VERSION;  // the build's version
    std::optional<std::string> available_version;
    std::optional<std::string> notes;
    bool min_version_violation = false;
    bool auto_installing = false;
    bool installing = false;
    std::uint64_t bytes_done = 0;
    std::optional<std::uint64_t> bytes_total;
    bool finished = false;
    std::optional<std::string> error;
    bool operator==(const UpdateStatus&) const = default;
};

template <class T>
struct Guarded {
    std::mutex mutex;
    T value;
};

class GameSessionRegistry {
public:
    struct Registered {
        std::int32_t instance_id;
        std::string key;
    };
    // Picks the smallest free instance id and a fresh 10-character key under one hold of the lock.
    Registered register_session(std::int64_t account_id, std::string login, std::string nickname,
                                std::string language, std::string channel);
    // The same, unless allow_same_channel is false and a session of the channel is registered: the
    // check and the registration under one hold of the lock, so two launches cannot both pass.
    std::optional<Registered> register_session_gated(std::int64_t account_id, std::string login, std::string nickname,
                                                     std::string language, std::string channel,
                                                     bool allow_same_channel);
    std::optional<GameSession> find(const std::string& key) const;
    std::optional<GameSession> find_by_instance(std::int32_t instance_id) const;
    void set_game_token(const std::string& key, GameToken token);
    std::size_t count_channel(const std::string& channel) const;
    void remove(std::int32_t instance_id);
    std::vector<GameSession> snapshot() const;

private:
    Registered insert_locked(std::int64_t account_id, std::string login, std::string nickname, std::string language,
                             std::string channel);
    mutable std::mutex mutex_;
    std::vector<GameSession> sessions_;
};

class AppState {
public:
    explicit AppState(std::shared_ptr<SettingsStore> settings);

    std::shared_ptr<Guarded<AuthSession>> session;
    std::shared_ptr<std::atomic<bool>> channel_flag(const std::string& channel);
    std::shared_ptr<AsyncMutex> channel_install_lock(const std::string& channel);
    std::shared_ptr<std::atomic<std::uint16_t>> dovi_port;
    std::shared_ptr<GameSessionRegistry> game_sessions;
    std::shared_ptr<Guarded<UpdateStatus>> update_status;
    std::shared_ptr<SettingsStore> settings;

private:
    std::mutex maps_mutex_;
    std::map<std::string, std::shared_ptr<std::atomic<bool>>> channel_flags_;
    std::map<std::string, std::shared_ptr<AsyncMutex>> install_locks_;
};

}  // namespace velmar
