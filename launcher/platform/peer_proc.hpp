#pragma once
// The texts of /proc that the peer check reads, parsed apart from reading them.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "launcher/platform/peer.hpp"

namespace velmar::platform {

// One socket of /proc/net/tcp or tcp6: its two ends and its inode (0 while it closes).
struct SocketTableLine {
    TcpEnd local;
    TcpEnd remote;
    std::uint64_t inode = 0;
};

// Calls f for every line of a socket table after its header that reads as a socket; others are passed over.
void for_each_socket_line(std::string_view table, const std::function<void(const SocketTableLine&)>& f);

// The process ids of a children list (/proc/<pid>/task/<tid>/children), appended to out.
void push_pids(std::string_view text, std::vector<ProcessId>& out);

// The parent's id in the text of /proc/<pid>/stat; none when it does not read.
std::optional<ProcessId> parent_in_stat(std::string_view stat);

// The inode of an open file's link text when it is a socket ("socket:[12345]").
std::optional<std::uint64_t> socket_inode(std::string_view link);

}  // namespace velmar::platform
