// What the game port's peer check reads in /proc, as text of any shape: the socket tables, a children
// list, a process's stat line and an open file's link. Each is read a second time here, field by field
// in the plainest way, and both readings must give the same sockets, ids and inode.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "launcher/platform/peer_proc.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

using namespace velmar::platform;
using velmar::fuzz::broken;

// The kernel prints each 32-bit word of an address as a number in host order; the reading below
// takes the digit pairs of a word from the last, which is that order on this machine.
static_assert(std::endian::native == std::endian::little);

std::vector<std::string_view> split(std::string_view text, std::string_view by) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && by.find(text[i]) == std::string_view::npos) continue;
        if (by != "\n" && i == start) {
            start = i + 1;
            continue;
        }
        out.push_back(text.substr(start, i - start));
        start = i + 1;
    }
    return out;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A decimal number of digits only, at most `most`.
std::optional<unsigned __int128> decimal(std::string_view s, unsigned __int128 most) {
    if (s.empty()) return std::nullopt;
    unsigned __int128 v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
        if (v > most) return std::nullopt;
    }
    return v;
}

std::optional<TcpEnd> end_of(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto address = text.substr(0, colon), port = text.substr(colon + 1);
    if ((address.size() != 8 && address.size() != 32) || port.size() != 4) return std::nullopt;
    for (char c : text.substr(0, colon))
        if (hex_digit(c) < 0) return std::nullopt;
    for (char c : port)
        if (hex_digit(c) < 0) return std::nullopt;
    std::vector<std::uint8_t> bytes;
    for (std::size_t word = 0; word < address.size(); word += 8)
        for (int pair = 3; pair >= 0; --pair)
            bytes.push_back(static_cast<std::uint8_t>(hex_digit(address[word + 2 * pair]) * 16 + hex_digit(address[word + 2 * pair + 1])));
    TcpEnd e;
    if (bytes.size() == 4) {
        e.address[10] = e.address[11] = 0xFF;
        std::copy(bytes.begin(), bytes.end(), e.address.begin() + 12);
    } else {
        std::copy(bytes.begin(), bytes.end(), e.address.begin());
    }
    for (char c : port) e.port = static_cast<std::uint16_t>(e.port * 16 + hex_digit(c));
    return e;
}

bool same(const SocketTableLine& a, const SocketTableLine& b) {
    return a.local == b.local && a.remote == b.remote && a.inode == b.inode;
}

constexpr unsigned __int128 kMaxU64 = ~std::uint64_t{0};
constexpr unsigned __int128 kMaxPid = static_cast<std::uint64_t>(INT64_MAX);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = velmar::fuzz::text(data, size);

    // The socket table: every line after the header with ten fields or more, two readable ends and
    // a numeric inode.
    std::vector<SocketTableLine> read;
    for_each_socket_line(text, [&](const SocketTableLine& s) { read.push_back(s); });
    std::vector<SocketTableLine> expected;
    const auto lines = split(text, "\n");
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto f = split(lines[i], " \t");
        if (f.size() < 10) continue;
        const auto local = end_of(f[1]), remote = end_of(f[2]);
        const auto inode = decimal(f[9], kMaxU64);
        if (!local || !remote || !inode) continue;
        expected.push_back({*local, *remote, static_cast<std::uint64_t>(*inode)});
    }
    if (read.size() != expected.size()) broken("another number of sockets");
    for (std::size_t i = 0; i < read.size(); ++i)
        if (!same(read[i], expected[i])) broken("a socket read otherwise");

    // A children list: the positive ids among its fields.
    std::vector<ProcessId> pids, expected_pids;
    push_pids(text, pids);
    for (auto field : split(text, " \t"))
        if (auto v = decimal(field, kMaxPid); v && *v > 0) expected_pids.push_back(static_cast<ProcessId>(*v));
    if (pids != expected_pids) broken("a children list read otherwise");

    // A stat line: the second field after the command name's last ')'.
    std::optional<ProcessId> parent;
    if (const auto close = text.rfind(')'); close != std::string_view::npos) {
        const auto f = split(text.substr(close + 1), " \t");
        if (f.size() >= 2)
            if (auto v = decimal(f[1], kMaxPid); v && *v > 0) parent = static_cast<ProcessId>(*v);
    }
    if (parent_in_stat(text) != parent) broken("a stat line read otherwise");

    // A link: "socket:[inode]".
    std::optional<std::uint64_t> inode;
    if (text.starts_with("socket:[") && text.ends_with(']') && text.size() > 9)
        if (auto v = decimal(text.substr(8, text.size() - 9), kMaxU64)) inode = static_cast<std::uint64_t>(*v);
    if (socket_inode(text) != inode) broken("a link read otherwise");
    return 0;
}
