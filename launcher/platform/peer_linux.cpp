// Linux: the client end's inode from /proc/net/tcp and tcp6; the game clients' descendants from the
// children lists of their threads (or every process's parent in /proc/<pid>/stat); their sockets from
// /proc/<pid>/fd.
#include "launcher/platform/peer.hpp"
#include "launcher/platform/peer_proc.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "common/file_io.hpp"
#include "common/text.hpp"

namespace velmar::platform {
namespace {

// A game client that starts processes without end does not make the check grow without end: past this
// many processes the rest of its tree is not looked at (their connections are refused).
constexpr std::size_t kMaxTree = 4096;

bool out_of_descriptors(int e) { return e == EMFILE || e == ENFILE || e == ENOMEM; }

template <class T>
bool parse_number(std::string_view text, T& out) {
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && ptr == text.data() + text.size() && !text.empty();
}

std::optional<ProcessId> pid_name(const char* name) {
    ProcessId pid = 0;
    if (!parse_number(std::string_view(name), pid) || pid <= 0) return std::nullopt;
    return pid;
}

// Calls f(name) for each entry of a folder; the errno of opendir, or 0.
template <class F>
int for_each_entry(const std::string& dir, F f) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return errno;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        f(e->d_name, ::dirfd(d));
    }
    ::closedir(d);
    return 0;
}

// ---- the socket tables -------------------------------------------------------------------------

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
            const int d = hex_digit_value(c);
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

// Both ends of a connection as one lookup key.
std::string pair_key(const TcpEnd& local, const TcpEnd& remote) {
    std::string k(36, '\0');
    std::memcpy(k.data(), local.address.data(), 16);
    k[16] = static_cast<char>(local.port >> 8);
    k[17] = static_cast<char>(local.port);
    std::memcpy(k.data() + 18, remote.address.data(), 16);
    k[34] = static_cast<char>(remote.port >> 8);
    k[35] = static_cast<char>(remote.port);
    return k;
}

// The whitespace-separated fields of a line, up to max.
std::size_t split_fields(std::string_view line, std::string_view* out, std::size_t max) {
    std::size_t n = 0, i = 0;
    while (n < max) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i >= line.size()) break;
        std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        out[n++] = line.substr(start, i - start);
    }
    return n;
}

// Finds, for every wanted pair (the client end's local and remote ends), the inode of its socket.
// A closed socket lingers with inode 0 and may share the ends with a new one, so an owned entry wins.
Status find_client_ends(const char* table, std::unordered_map<std::string, std::optional<std::uint64_t>>& wanted) {
    std::string text;
    if (int e = read_file(table, text); e != 0) {
        if (e == ENOENT) return {};  // no IPv6 on this system
        return Error(fmt::format("read {}: {}", table, os_error_text(e)));
    }
    for_each_socket_line(text, [&](const SocketTableLine& s) {
        auto it = wanted.find(pair_key(s.local, s.remote));
        if (it == wanted.end()) return;
        if (!it->second || *it->second == 0) it->second = s.inode;
    });
    return {};
}

// ---- the game clients' processes ---------------------------------------------------------------

bool children_lists_kept() {
    static const bool kept = [] {
        std::string probe = fmt::format("/proc/{}/task/{}/children", ::getpid(), ::gettid());
        return ::access(probe.c_str(), R_OK) == 0;
    }();
    return kept;
}

bool process_exists(ProcessId pid) { return ::access(fmt::format("/proc/{}", pid).c_str(), F_OK) == 0; }

std::vector<ProcessId> children_of(ProcessId pid) {
    std::vector<ProcessId> out;
    const std::string task_dir = fmt::format("/proc/{}/task", pid);
    (void)for_each_entry(task_dir, [&](const char* tid, int) {
        std::string text;
        if (read_file(task_dir + "/" + tid + "/children", text) == 0) push_pids(text, out);
    });
    return out;
}

std::optional<ProcessId> parent_of(ProcessId pid) {
    std::string text;
    if (read_file(fmt::format("/proc/{}/stat", pid), text) != 0) return std::nullopt;
    return parent_in_stat(text);
}

template <class Children>
std::vector<ProcessId> walk_tree(const std::vector<ProcessId>& roots, Children children) {
    std::vector<ProcessId> tree;
    std::unordered_set<ProcessId> seen;
    std::deque<ProcessId> queue(roots.begin(), roots.end());
    while (!queue.empty() && tree.size() < kMaxTree) {
        ProcessId p = queue.front();
        queue.pop_front();
        if (!seen.insert(p).second) continue;
        tree.push_back(p);
        for (ProcessId c : children(p)) queue.push_back(c);
    }
    return tree;
}

// ---- the verdicts ------------------------------------------------------------------------------

// Which of the wanted inodes the processes hold. An error when a process's files could not be listed
// for want of descriptors (anything else there means it has gone, or is not ours to look at).
Status held_sockets(const std::vector<ProcessId>& tree, const std::unordered_set<std::uint64_t>& wanted,
                    std::unordered_set<std::uint64_t>& held) {
    for (ProcessId p : tree) {
        int e = for_each_entry(fmt::format("/proc/{}/fd", p), [&](const char* name, int dir) {
            char buf[64];
            ssize_t n = ::readlinkat(dir, name, buf, sizeof buf);
            if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return;
            auto inode = socket_inode(std::string_view(buf, static_cast<std::size_t>(n)));
            if (inode && wanted.count(*inode)) held.insert(*inode);
        });
        if (e != 0 && out_of_descriptors(e)) return Error("list the open files of a process: " + os_error_text(e));
        if (held.size() == wanted.size()) break;
    }
    return {};
}

}  // namespace

// "  sl  local_address rem_address   st tx_queue:rx_queue tr:tm->when retrnsmt   uid  timeout inode"
void for_each_socket_line(std::string_view table, const std::function<void(const SocketTableLine&)>& f) {
    std::string_view rest(table);
    bool header = true;
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        if (std::exchange(header, false)) continue;
        std::string_view fields[10];
        if (split_fields(line, fields, 10) < 10) continue;
        SocketTableLine s;
        if (!parse_end(fields[1], s.local) || !parse_end(fields[2], s.remote)) continue;
        if (!parse_number(fields[9], s.inode)) continue;
        f(s);
    }
}

void push_pids(std::string_view text, std::vector<ProcessId>& out) {
    std::string_view f[64];
    while (!text.empty()) {
        std::size_t n = split_fields(text, f, 64);
        if (n == 0) break;
        for (std::size_t i = 0; i < n; ++i) {
            ProcessId pid = 0;
            if (parse_number(f[i], pid) && pid > 0) out.push_back(pid);
        }
        // Past the last field read: go on after it.
        text = text.substr(static_cast<std::size_t>(f[n - 1].data() + f[n - 1].size() - text.data()));
    }
}

std::optional<ProcessId> parent_in_stat(std::string_view stat) {
    // The command name in parentheses may hold spaces and ')': the fields resume after the last ')'.
    auto close = stat.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view f[2];
    if (split_fields(stat.substr(close + 1), f, 2) < 2) return std::nullopt;
    ProcessId ppid = 0;
    if (!parse_number(f[1], ppid) || ppid <= 0) return std::nullopt;
    return ppid;
}

std::optional<std::uint64_t> socket_inode(std::string_view link) {
    constexpr std::string_view kSocketPrefix = "socket:[";
    if (link.size() < kSocketPrefix.size() + 2 || link.substr(0, kSocketPrefix.size()) != kSocketPrefix ||
        link.back() != ']')
        return std::nullopt;
    std::uint64_t inode = 0;
    if (!parse_number(link.substr(kSocketPrefix.size(), link.size() - kSocketPrefix.size() - 1), inode))
        return std::nullopt;
    return inode;
}

TcpEnd tcp_end_v4(const std::array<std::uint8_t, 4>& address, std::uint16_t port) {
    TcpEnd e;
    e.address[10] = e.address[11] = 0xFF;
    std::copy(address.begin(), address.end(), e.address.begin() + 12);
    e.port = port;
    return e;
}

TcpEnd tcp_end_v6(const std::array<std::uint8_t, 16>& address, std::uint16_t port) { return TcpEnd{address, port}; }

std::vector<ProcessId> game_client_tree(const GameClients& clients) {
    return game_client_tree(clients, children_lists_kept() ? TreeSource::ChildrenLists : TreeSource::ParentScan);
}

std::vector<ProcessId> game_client_tree(const GameClients& clients, TreeSource source) {
    std::vector<ProcessId> roots;
    for (ProcessId p : clients.ids())
        if (process_exists(p)) roots.push_back(p);
    if (roots.empty()) return {};
    if (source == TreeSource::ChildrenLists) return walk_tree(roots, children_of);

    std::unordered_map<ProcessId, std::vector<ProcessId>> children;
    (void)for_each_entry("/proc", [&](const char* name, int) {
        auto pid = pid_name(name);
        if (!pid) return;
        if (auto parent = parent_of(*pid)) children[*parent].push_back(*pid);
    });
    return walk_tree(roots, [&](ProcessId p) {
        auto it = children.find(p);
        return it == children.end() ? std::vector<ProcessId>{} : it->second;
    });
}

std::vector<Result<PeerVerdict>> classify_loopback_peers(const GameClients& clients, const std::vector<PeerQuery>& queries) {
    // The client end's local end is the server's remote end, and the other way round.
    std::unordered_map<std::string, std::optional<std::uint64_t>> ends;
    for (const auto& q : queries) ends.emplace(pair_key(q.server_remote, q.server_local), std::nullopt);
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        if (auto st = find_client_ends(table, ends); !st)
            return std::vector<Result<PeerVerdict>>(queries.size(), Result<PeerVerdict>(st.error()));
    }

    std::unordered_set<std::uint64_t> wanted;
    for (const auto& [key, inode] : ends)
        if (inode && *inode != 0) wanted.insert(*inode);
    std::unordered_set<std::uint64_t> held;
    Status looked;
    if (!wanted.empty()) looked = held_sockets(game_client_tree(clients), wanted, held);

    std::vector<Result<PeerVerdict>> out;
    out.reserve(queries.size());
    for (const auto& q : queries) {
        const auto& inode = ends.at(pair_key(q.server_remote, q.server_local));
        if (!inode) out.emplace_back(Error("the peer's socket is not listed"));
        // A socket no process holds any more shows inode 0 (closing, or waiting out its last packets).
        else if (*inode == 0) out.emplace_back(Error("the peer's socket is closed"));
        else if (held.count(*inode)) out.emplace_back(PeerVerdict::GameClient);
        else if (!looked) out.emplace_back(looked.error());
        else out.emplace_back(PeerVerdict::Stranger);
    }
    return out;
}

Result<PeerVerdict> classify_loopback_peer(const GameClients& clients, const TcpEnd& server_local,
                                           const TcpEnd& server_remote) {
    return std::move(classify_loopback_peers(clients, {PeerQuery{server_local, server_remote}}).front());
}

}  // namespace velmar::platform
