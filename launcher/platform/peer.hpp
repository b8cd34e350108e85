#pragma once
// Which local process is on the other end of a loopback connection, and whether it is a game client
// the launcher started (or a process that such a client started).

#include <cstdint>
#include <optional>
#include <vector>

#include "common/error.hpp"

namespace velmar::platform {

using ProcessId = std::int64_t;

// Process ids of the game clients the launcher started; the launch adds one, its watcher removes it.
void add_game_client_pid(ProcessId pid);
void remove_game_client_pid(ProcessId pid);
bool is_game_client_pid(ProcessId pid);

// The processes holding the client end of the TCP connection from remote_port to local_port on
// 127.0.0.1, as seen from the server side of it; none when that end is closed already.
struct PeerSocket {
    bool open = false;                // the client end still belongs to a process
    std::vector<ProcessId> holders;   // the processes we may inspect that hold it
};
Result<PeerSocket> loopback_peer_processes(std::uint16_t local_port, std::uint16_t remote_port);

// The parent of a process, none for the first process or one that has gone.
std::optional<ProcessId> parent_process(ProcessId pid);

// True when pid or one of its ancestors is a registered game client.
bool descends_from_game_client(ProcessId pid);

enum class PeerVerdict {
    GameClient,  // every process holding the client end is a game client or descends from one
    Stranger,    // some other process, or one we may not inspect (another user's)
    Gone,        // the client end is closed already: nothing left to serve
};
Result<PeerVerdict> classify_loopback_peer(std::uint16_t local_port, std::uint16_t remote_port);

}  // namespace velmar::platform
