#pragma once
// Which local process is on the other end of a loopback connection, and whether it is a game client
// the launcher started (or a process that such a client started). Only those processes are looked at,
// so a check costs the same however many other processes the machine runs.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/error.hpp"
#include "launcher/platform/game_clients.hpp"

namespace velmar::platform {

// One end of a TCP connection: the address as 16 bytes (an IPv4 address in its IPv6-mapped form,
// ::ffff:a.b.c.d) and the port.
struct TcpEnd {
    std::array<std::uint8_t, 16> address{};
    std::uint16_t port = 0;
    bool operator==(const TcpEnd&) const = default;
};
TcpEnd tcp_end_v4(const std::array<std::uint8_t, 4>& address, std::uint16_t port);
TcpEnd tcp_end_v6(const std::array<std::uint8_t, 16>& address, std::uint16_t port);

// How the processes a game client started are found: the children lists the kernel keeps per thread,
// or, where it keeps none, the parent of every process.
enum class TreeSource { ChildrenLists, ParentScan };

// The game clients that still run and every process they started, directly or not.
// Automatic: the children lists where the system has them, else the parent scan.
std::vector<ProcessId> game_client_tree(const GameClients& clients);
std::vector<ProcessId> game_client_tree(const GameClients& clients, TreeSource source);

enum class PeerVerdict {
    GameClient,  // a game client or one of its descendants holds the client end
    Stranger,    // none of them does
};

// The server side of one accepted connection.
struct PeerQuery {
    TcpEnd server_local;
    TcpEnd server_remote;
};

// One verdict per query, in order, from one read of the socket tables (/proc/net/tcp and tcp6) and one
// look at the open files of the game clients and their descendants. A query whose owner cannot be
// established (its client end is not listed or already closed, or a lookup failed) gets an error;
// callers refuse the peer then.
std::vector<Result<PeerVerdict>> classify_loopback_peers(const GameClients& clients, const std::vector<PeerQuery>& queries);
Result<PeerVerdict> classify_loopback_peer(const GameClients& clients, const TcpEnd& server_local,
                                           const TcpEnd& server_remote);

}  // namespace velmar::platform
