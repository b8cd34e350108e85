/*
 * A mutex guards the set of ids; adding one twice or removing an absent one changes nothing, and
 * ids() returns a sorted copy that later changes don't reach.
 */
#include "launcher/platform/game_clients.hpp"

namespace velmar::platform {

void GameClients::add(ProcessId pid) {
    std::lock_guard lock(mutex_);
    ids_.insert(pid);
}

void GameClients::remove(ProcessId pid) {
    std::lock_guard lock(mutex_);
    ids_.erase(pid);
}

bool GameClients::contains(ProcessId pid) const {
    std::lock_guard lock(mutex_);
    return ids_.count(pid) != 0;
}

std::vector<ProcessId> GameClients::ids() const {
    std::lock_guard lock(mutex_);
    return {ids_.begin(), ids_.end()};
}

}  // namespace velmar::platform
