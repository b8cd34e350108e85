/*
 * Puts pipes, sockets, folders and files at chosen paths, so that tests can meet the wrong kind of
 * entry. The two replacing functions clear the path first and then call the makers, which fail on
 * a name already taken. A sentinel tree and snapshots taken before and after a call show whether
 * it touched anything. The watchdog bounds a call's time with a thread that its destructor wakes
 * and joins.
 */
#include "tests/support/special_files.hpp"
#include "tests/support/foundation_fixtures.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace velmar::testing {

void make_fifo(const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    if (::mkfifo(path.c_str(), 0644) != 0) throw std::runtime_error("mkfifo " + path.string() + ": " + std::strerror(errno));
}

void make_socket_file(const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The terminating NUL needs room too: where sun_path has 108 bytes, as on Linux, a path of 107
    // fits and one of 108 takes the detour.
    if (path.string().size() >= sizeof addr.sun_path) {
        // Too long for a socket address: made under a short name, then moved into place.
        char dir[] = "/tmp/velmar-sock-XXXXXX";
        if (!::mkdtemp(dir)) throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
        const std::filesystem::path made = std::filesystem::path(dir) / "s";
        make_socket_file(made);
        // A rename keeps the socket but works only within one file system, so the target must
        // share that of /tmp.
        std::filesystem::rename(made, path);
        std::filesystem::remove(dir);
        return;
    }
    std::strcpy(addr.sun_path, path.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // Kept before close, which may overwrite errno.
        const int err = errno;
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("bind " + path.string() + ": " + std::strerror(err));
    }
    ::close(fd);
}

std::string_view not_a_file_name(NotAFile kind) {
    switch (kind) {
        case NotAFile::pipe: return "a named pipe";
        case NotAFile::folder: return "a folder";
        case NotAFile::socket: return "a socket";
    }
    return "?";
}

void make_not_a_file(const std::filesystem::path& path, NotAFile kind) {
    std::error_code ec;
    // A missing path is no error here. A folder that holds entries stays, and making a pipe or
    // socket over it then throws.
    std::filesystem::remove(path, ec);
    switch (kind) {
        case NotAFile::pipe: make_fifo(path); break;
        case NotAFile::folder: write_file(path / "inside.txt", "a file in the folder"); break;
        case NotAFile::socket: make_socket_file(path); break;
    }
}

std::string_view not_a_folder_name(NotAFolder kind) {
    switch (kind) {
        case NotAFolder::file: return "a file";
        case NotAFolder::pipe: return "a pipe";
        case NotAFolder::socket: return "a socket";
    }
    return "?";
}

void make_not_a_folder(const std::filesystem::path& path, NotAFolder kind) {
    std::filesystem::remove_all(path);
    switch (kind) {
        case NotAFolder::file: write_file(path, "a file where a folder should be"); break;
        case NotAFolder::pipe: make_fifo(path); break;
        case NotAFolder::socket: make_socket_file(path); break;
    }
}

void make_sentinel_tree(const std::filesystem::path& dir) {
    auto put = [&](const std::string& rel, const std::string& bytes) { write_file(dir / rel, bytes); };
    put("photos/beach.jpg", std::string(3000, '\x5a'));
    put("letters/to-anna.txt", "Dear Anna,\n");
    // 64 characters in a folder named by the first two.
    put("5e/5e" + std::string(62, '0'), "named like an object");
    put("5e/notes.txt", "a note");
    put("ab/" + std::string(64, 'a') + ".1.2.tmp", "named like a download in progress");
    put(std::string(64, 'f'), "at the top");
}

std::map<std::string, std::string> tree_snapshot(const std::filesystem::path& dir) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    // An error ends the walk and keeps what was gathered, so a missing folder gives an empty map.
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec); !ec && it != std::filesystem::recursive_directory_iterator();
         it.increment(ec)) {
        struct stat st {};
        ::lstat(it->path().c_str(), &st);
        // The mode in decimal holds both kind and permissions: a regular file with 0644 starts
        // with "33188". Only regular files are read, as opening a pipe would block.
        std::string value = std::to_string(st.st_mode);
        if (S_ISREG(st.st_mode)) {
            value += " " + read_file(it->path());
        }
        out[std::filesystem::relative(it->path(), dir).string()] = value;
    }
    return out;
}

Watchdog::Watchdog(std::string what, std::chrono::seconds limit) {
    thread_ = std::thread([this, what = std::move(what), limit] {
        std::unique_lock lock(m_);
        // The condition is checked before waiting, so a destructor that ran first is noticed, and
        // a spurious wake-up does not end the wait.
        if (cv_.wait_for(lock, limit, [this] { return done_; })) return;
        std::fprintf(stderr, "watchdog: %s still blocked after %lld s\n", what.c_str(), static_cast<long long>(limit.count()));
        std::fflush(stderr);
        // Skips destructors and exit handlers, which could wait on the blocked call themselves.
        std::_Exit(1);
    });
}

Watchdog::~Watchdog() {
    {
        std::lock_guard lock(m_);
        done_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

}  // namespace velmar::testing
