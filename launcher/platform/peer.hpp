#pragma once
// Which local process is on the other end of a loopback connection, and whether it is a game client
// the launcher started (or a process that such a client started).

#include <array>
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

// One end of a TCP connection: the address as 16 bytes (an IPv4 address in its IPv6-mapped form,
// ::ffff:a.b.c.d) and the port.
struct TcpEnd {
    std::array<std::uint8_t, 16> address{};
    std::uint16_t port = 0;
    bool operator==(const TcpEnd&) const = default;
};
TcpEnd tcp_end_v4(const std::array<std::uint8_t, 4>& address, std::uint16_t port);
TcpEnd tcp_end_v6(const std::array<std::uint8_t, 16>& address, std::uint16_t port);

// The processes holding the client end of the TCP connection whose server side has the given local
// and remote ends, found by both ends in /proc/net/tcp and tcp6.
struct PeerSocket {
    std::uint64_t inode = 0;          // the client end's socket
    std::vector<ProcessId> holders;   // the processes we may inspect that hold it
};
// An error when the client end is not found, belongs to no process any more, or cannot be looked up.
Result<PeerSocket> loopback_peer_processes(const TcpEnd& server_local, const TcpEnd& server_remote);

// The parent of a process, none for the first process or one that has gone.
std::optional<ProcessId> parent_process(ProcessId pid);

// True when pid or one of its ancestors is a registered game client.
bool descends_from_game_client(ProcessId pid);

enum class PeerVerdict {
    GameClient,  // every process holding the client end is a game client or descends from one
    Stranger,    // some other process, or one we may not inspect (another user's)
};
// An error whenever the owner cannot be established; callers refuse the peer then.
Result<PeerVerdict> classify_loopback_peer(const TcpEnd& server_local, const TcpEnd& server_remote);

}  // namespace velmar::platform
