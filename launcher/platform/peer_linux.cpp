// Linux: the socket's inode from /proc/net/tcp and tcp6, its holders from /proc/<pid>/fd, the parent chain
// from /proc/<pid>/stat.
#include "launcher/platform/peer.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <utility>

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
    TcpEnd local, remote;
    std::uint64_t inode = 0;
};

// "0100007F:1F90": the kernel prints each 32-bit word of the address as it lies in memory, read as a
// host-order number, so copying the parsed words back in host order restores the address bytes.
bool parse_end(std::string_view text, TcpEnd& out) {
    auto colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view hex = text.substr(0, colon), port = text.substr(colon + 1);
    if ((hex.size() != 8 && hex.size() != 32) || port.size() != 4) return false;
    auto word = [](std::string_view h, std::uint32_t& v) {
        v = 0;
        for (char c : h) {
            int d = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (d < 0) return false;
            v = v << 4 | static_cast<std::uint32_t>(d);
        }
        return true;
    };
    std::uint32_t p = 0;
    if (!word(port, p)) return false;
    if (hex.size() == 8) {
        std::uint32_t v = 0;
        if (!word(hex, v)) return false;
        std::array<std::uint8_t, 4> a{};
        std::memcpy(a.data(), &v, 4);
        out = tcp_end_v4(a, static_cast<std::uint16_t>(p));
        return true;
    }
    std::array<std::uint8_t, 16> a{};
    for (int i = 0; i < 4; ++i) {
        std::uint32_t v = 0;
        if (!word(hex.substr(i * 8, 8), v)) return false;
        std::memcpy(a.data() + i * 4, &v, 4);
    }
    out = tcp_end_v6(a, static_cast<std::uint16_t>(p));
    return true;
}

// "  sl  local_address rem_address   st tx_queue:rx_queue tr:tm->when retrnsmt   uid  timeout inode"
std::optional<TcpEntry> parse_tcp_line(const std::string& line) {
    std::istringstream in(line);
    std::string sl, local, remote, st, queues, timer, retr, uid, timeout, inode;
    if (!(in >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode)) return std::nullopt;
    TcpEntry e;
    if (!parse_end(local, e.local) || !parse_end(remote, e.remote)) return std::nullopt;
    auto [ptr, ec] = std::from_chars(inode.data(), inode.data() + inode.size(), e.inode);
    if (ec != std::errc() || ptr != inode.data() + inode.size()) return std::nullopt;
    return e;
}

bool out_of_descriptors(int e) { return e == EMFILE || e == ENFILE || e == ENOMEM; }

// Scans one table for the client end: its local end is the server's remote end and the other way round.
// A closed socket lingers with inode 0 and may share the ends with a new one, so an owned entry wins.
Status find_client_end(const char* table, const TcpEnd& server_local, const TcpEnd& server_remote,
                       std::optional<std::uint64_t>& inode) {
    std::FILE* f = std::fopen(table, "re");
    if (!f) {
        int e = errno;
        if (e == ENOENT) return {};  // no IPv6 on this system
        return Error(fmt::format("open {}: {}", table, std::system_category().message(e)));
    }
    char* buf = nullptr;
    std::size_t cap = 0;
    bool header = true;
    while (::getline(&buf, &cap, f) >= 0) {
        if (std::exchange(header, false)) continue;
        auto e = parse_tcp_line(buf);
        if (!e || e->local != server_remote || e->remote != server_local) continue;
        if (!inode || *inode == 0) inode = e->inode;
    }
    const bool failed = std::ferror(f) != 0;
    std::free(buf);
    std::fclose(f);
    if (failed) return Error(fmt::format("read {}", table));
    return {};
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

TcpEnd tcp_end_v4(const std::array<std::uint8_t, 4>& address, std::uint16_t port) {
    TcpEnd e;
    e.address[10] = e.address[11] = 0xFF;
    std::copy(address.begin(), address.end(), e.address.begin() + 12);
    e.port = port;
    return e;
}

TcpEnd tcp_end_v6(const std::array<std::uint8_t, 16>& address, std::uint16_t port) { return TcpEnd{address, port}; }

Result<PeerSocket> loopback_peer_processes(const TcpEnd& server_local, const TcpEnd& server_remote) {
    std::optional<std::uint64_t> inode;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"})
        VELMAR_CHECK(find_client_end(table, server_local, server_remote, inode));
    if (!inode) return Error("the peer's socket is not listed");
    // A socket no process holds any more shows inode 0 (closing, or waiting out its last packets).
    if (*inode == 0) return Error("the peer's socket is closed");
    PeerSocket peer;
    peer.inode = *inode;
    const std::string wanted = fmt::format("socket:[{}]", *inode);
    std::error_code ec;
    std::filesystem::directory_iterator procs("/proc", ec);
    if (ec) return Error("list /proc: " + ec.message());
    for (auto it = procs; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) return Error("list /proc: " + ec.message());
        const std::string name = it->path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        std::error_code fd_ec;
        std::filesystem::directory_iterator fds(it->path() / "fd", fd_ec);
        if (fd_ec) {
            // Gone, or another user's process; out of descriptors means we cannot tell.
            if (out_of_descriptors(fd_ec.value())) return Error("list the open files of a process: " + fd_ec.message());
            continue;
        }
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

Result<PeerVerdict> classify_loopback_peer(const TcpEnd& server_local, const TcpEnd& server_remote) {
    auto peer = VELMAR_TRY(loopback_peer_processes(server_local, server_remote));
    if (peer.holders.empty()) return Error("no process we may inspect holds the peer's socket");
    for (ProcessId p : peer.holders)
        if (!descends_from_game_client(p)) return PeerVerdict::Stranger;
    return PeerVerdict::GameClient;
}

}  // namespace velmar::platform
