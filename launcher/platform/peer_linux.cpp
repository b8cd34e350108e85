// Linux: the socket's inode from /proc/net/tcp, its holders from /proc/<pid>/fd, the parent chain
// from /proc/<pid>/stat.
#include "launcher/platform/peer.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>

#include <fmt/format.h>

namespace velmar::platform {
namespace {

std::mutex g_pids_mutex;
std::set<ProcessId>& pids() {
    static std::set<ProcessId> s;
    return s;
}

// A parent chain longer than this is treated as a loop (pids can be reused while we walk).
constexpr int kMaxAncestors = 4096;

struct TcpEntry {
    std::uint32_t local_addr, remote_addr;
    std::uint16_t local_port, remote_port;
    std::uint64_t inode;
};

std::optional<TcpEntry> parse_tcp_line(const std::string& line) {
    // "  sl  local_address rem_address   st tx_queue:rx_queue tr:tm->when retrnsmt   uid  timeout inode"
    unsigned la = 0, lp = 0, ra = 0, rp = 0;
    unsigned long long inode = 0;
    int sl = 0;
    unsigned st = 0, txq = 0, rxq = 0, tr = 0, when = 0, retr = 0, uid = 0, timeout = 0;
    int n = std::sscanf(line.c_str(), " %d: %8X:%4X %8X:%4X %2X %8X:%8X %2X:%8X %8X %u %u %llu", &sl, &la, &lp, &ra,
                        &rp, &st, &txq, &rxq, &tr, &when, &retr, &uid, &timeout, &inode);
    if (n != 14) return std::nullopt;
    return TcpEntry{la, ra, static_cast<std::uint16_t>(lp), static_cast<std::uint16_t>(rp), inode};
}

}  // namespace

void add_game_client_pid(ProcessId pid) {
    std::lock_guard lock(g_pids_mutex);
    pids().insert(pid);
}

void remove_game_client_pid(ProcessId pid) {
    std::lock_guard lock(g_pids_mutex);
    pids().erase(pid);
}

bool is_game_client_pid(ProcessId pid) {
    std::lock_guard lock(g_pids_mutex);
    return pids().count(pid) != 0;
}

Result<PeerSocket> loopback_peer_processes(std::uint16_t local_port, std::uint16_t remote_port) {
    // /proc/net/tcp shows addresses as the raw 32-bit value in host order: 127.0.0.1 reads 0100007F here.
    constexpr std::uint32_t kLoopback = 0x0100007F;
    std::ifstream tcp("/proc/net/tcp");
    if (!tcp) return Error("open /proc/net/tcp");
    std::string line;
    std::getline(tcp, line);  // header
    std::optional<std::uint64_t> inode;
    while (std::getline(tcp, line)) {
        auto e = parse_tcp_line(line);
        if (!e) continue;
        // The peer's socket: its local end is the client's port, its remote end our listener.
        if (e->local_port == remote_port && e->remote_port == local_port && e->local_addr == kLoopback &&
            e->remote_addr == kLoopback) {
            inode = e->inode;
            break;
        }
    }
    PeerSocket peer;
    // A socket no process holds any more shows inode 0 (closing, or waiting out its last packets).
    if (!inode || *inode == 0) return peer;
    peer.open = true;
    const std::string wanted = fmt::format("socket:[{}]", *inode);
    std::error_code ec;
    for (const auto& proc : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = proc.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        std::error_code fd_ec;
        std::filesystem::directory_iterator fds(proc.path() / "fd", fd_ec);
        if (fd_ec) continue;  // gone, or another user's process
        for (const auto& fd : fds) {
            std::error_code link_ec;
            auto target = std::filesystem::read_symlink(fd.path(), link_ec);
            if (!link_ec && target.native() == wanted) {
                peer.holders.push_back(std::stoll(name));
                break;
            }
        }
    }
    return peer;
}

std::optional<ProcessId> parent_process(ProcessId pid) {
    std::ifstream stat(fmt::format("/proc/{}/stat", pid));
    if (!stat) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name in parentheses may hold spaces and ')': the fields resume after the last ')'.
    auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(text.substr(close + 1));
    std::string state;
    long long ppid = 0;
    if (!(rest >> state >> ppid)) return std::nullopt;
    if (ppid <= 0) return std::nullopt;
    return ppid;
}

bool descends_from_game_client(ProcessId pid) {
    std::optional<ProcessId> cur = pid;
    for (int i = 0; cur && i < kMaxAncestors; ++i) {
        if (is_game_client_pid(*cur)) return true;
        cur = parent_process(*cur);
    }
    return false;
}

Result<PeerVerdict> classify_loopback_peer(std::uint16_t local_port, std::uint16_t remote_port) {
    auto peer = VELMAR_TRY(loopback_peer_processes(local_port, remote_port));
    if (!peer.open) return PeerVerdict::Gone;
    if (peer.holders.empty()) {
        // The client may have closed between the two reads; only a socket still open is a stranger's.
        auto again = VELMAR_TRY(loopback_peer_processes(local_port, remote_port));
        if (!again.open) return PeerVerdict::Gone;
        if (again.holders.empty()) return PeerVerdict::Stranger;
        peer = std::move(again);
    }
    for (ProcessId p : peer.holders)
        if (!descends_from_game_client(p)) return PeerVerdict::Stranger;
    return PeerVerdict::GameClient;
}

}  // namespace velmar::platform
