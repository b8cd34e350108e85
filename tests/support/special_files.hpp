#pragma once
// Entries that are not files, for tests of code that must never wait on them, and a watchdog that ends
// the test program when a call that should answer at once stays blocked.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace velmar::testing {

// A named pipe with no writer (opening it for reading would wait for one).
void make_fifo(const std::filesystem::path& path);
// A listening Unix socket's name, left in place when its descriptor is closed.
void make_socket_file(const std::filesystem::path& path);

// What may stand where a file should be and is no file: a named pipe, a folder (holding a file) or a
// socket. make_not_a_file replaces a file at the path with it.
enum class NotAFile { pipe, folder, socket };
inline constexpr NotAFile kNotAFile[] = {NotAFile::pipe, NotAFile::folder, NotAFile::socket};
std::string_view not_a_file_name(NotAFile kind);
void make_not_a_file(const std::filesystem::path& path, NotAFile kind);

// What may stand where a folder should be and is no folder: a file, a named pipe or a socket.
// make_not_a_folder replaces whatever is at the path (a folder with all it holds) with it.
enum class NotAFolder { file, pipe, socket };
inline constexpr NotAFolder kNotAFolder[] = {NotAFolder::file, NotAFolder::pipe, NotAFolder::socket};
std::string_view not_a_folder_name(NotAFolder kind);
void make_not_a_folder(const std::filesystem::path& path, NotAFolder kind);

// A user's folder that a hostile link may lead to: photos and letters, and files named like cached
// objects in folders named like the cache's, so that nothing but a path guard keeps them.
void make_sentinel_tree(const std::filesystem::path& dir);
// Every entry below a folder, not following links: its path, kind, permission bits and bytes.
std::map<std::string, std::string> tree_snapshot(const std::filesystem::path& dir);

// Ends the program with a message naming `what` if it is still alive after `limit`: a test of a call
// that used to block fails with that name instead of waiting for ctest's time-out.
class Watchdog {
public:
    explicit Watchdog(std::string what, std::chrono::seconds limit = std::chrono::seconds(60));
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

}  // namespace velmar::testing
