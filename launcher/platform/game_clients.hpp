#pragma once
// The game clients the launcher started, by process id: the launch adds one, its watcher removes it, and
// the game-client port takes only these (and what they started) as its peers.

#include <cstdint>
#include <mutex>
#include <set>
#include <vector>

namespace velmar::platform {

using ProcessId = std::int64_t;

class GameClients {
public:
    void add(ProcessId pid);
    void remove(ProcessId pid);
    bool contains(ProcessId pid) const;
    std::vector<ProcessId> ids() const;

private:
    mutable std::mutex mutex_;
    std::set<ProcessId> ids_;
};

}  // namespace velmar::platform
