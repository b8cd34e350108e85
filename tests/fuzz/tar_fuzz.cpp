// Game archives: unpacking any bytes as a tar archive ends in success or an error, and writes
// nothing outside the archive's own folder: not beside it, and not where an entry's absolute path, a
// ".." or a link (absolute, or climbing out) would lead a careless unpacker.
#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "launcher/game/assemble.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace fs = std::filesystem;

namespace {

using velmar::fuzz::broken;

const fs::path& sandbox() {
    static const fs::path root = [] {
        fs::path p = fs::temp_directory_path() / ("velmar-fuzz-tar-" + std::to_string(::getpid()));
        fs::remove_all(p);
        fs::create_directories(p);
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(fs::temp_directory_path() / ("velmar-fuzz-tar-" + std::to_string(::getpid())), ec);
        });
        return fs::canonical(p);
    }();
    return root;
}

// Absolute paths, lexically: "." and empty parts dropped, ".." going up (never above the root).
using Parts = std::vector<std::string>;

std::string joined(const Parts& parts) {
    std::string out;
    for (const auto& p : parts) out += "/" + p;
    return out.empty() ? "/" : out;
}

// Where a path of the archive leads from `from`, through the links the archive made before it
// (the last part too when follow_last is set), the way a careless unpacker would take it.
std::string lead(const std::string& path, const Parts& from, bool follow_last,
                 const std::map<std::string, std::string>& links) {
    Parts at = path.starts_with('/') ? Parts{} : from;
    std::vector<std::string> todo;
    for (std::size_t start = 0; start <= path.size();) {
        std::size_t end = std::min(path.find('/', start), path.size());
        todo.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    std::reverse(todo.begin(), todo.end());
    for (int hops = 0; !todo.empty();) {
        std::string part = std::move(todo.back());
        todo.pop_back();
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!at.empty()) at.pop_back();
            continue;
        }
        at.push_back(part);
        const auto link = links.find(joined(at));
        if (link == links.end() || (todo.empty() && !follow_last) || ++hops > 40) continue;
        at.pop_back();
        if (link->second.starts_with('/')) at.clear();
        const std::string& target = link->second;
        std::vector<std::string> parts;
        for (std::size_t start = 0; start <= target.size();) {
            std::size_t end = std::min(target.find('/', start), target.size());
            parts.push_back(target.substr(start, end - start));
            start = end + 1;
        }
        todo.insert(todo.end(), parts.rbegin(), parts.rend());
    }
    return joined(at);
}

// The places outside `work` that the archive names, each as the first of its folders that does not
// exist yet (what a careless unpacker would create there); false when one names a file that exists,
// which the input is then not allowed near.
bool places_outside(std::string_view bytes, const fs::path& work, std::vector<std::string>& out) {
    Parts from;
    for (const auto& p : work)
        if (p != "/") from.push_back(p.string());
    const std::string inside = work.string() + "/";
    std::map<std::string, std::string> links;
    archive* a = archive_read_new();
    archive_read_support_format_tar(a);
    bool allowed = true;
    if (archive_read_open_memory(a, bytes.data(), bytes.size()) == ARCHIVE_OK) {
        archive_entry* entry = nullptr;
        while (allowed && archive_read_next_header(a, &entry) >= ARCHIVE_WARN) {
            const char* name = archive_entry_pathname(entry);
            const char* hardlink = archive_entry_hardlink(entry);
            const char* symlink = archive_entry_symlink(entry);
            std::vector<std::string> places;
            if (name) {
                const bool is_link = !hardlink && archive_entry_filetype(entry) == AE_IFLNK;
                places.push_back(lead(name, from, !is_link, links));
                if (is_link && symlink) links[places.back()] = symlink;
            }
            if (hardlink) places.push_back(lead(hardlink, from, true, links));
            for (const auto& place : places) {
                if (place.starts_with(inside) || place == work.string()) continue;
                // The first folder on the way that is not there yet.
                std::string first;
                for (const auto& part : fs::path(place)) {
                    first = (fs::path(first.empty() ? "/" : first) / part).string();
                    struct stat st {};
                    if (::lstat(first.c_str(), &st) != 0) break;
                    if (first == place && !S_ISDIR(st.st_mode)) allowed = false;
                    if (first == place) first.clear();
                }
                if (!first.empty()) out.push_back(first);
            }
        }
    }
    archive_read_free(a);
    return allowed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path work = sandbox() / "work";
    std::vector<std::string> outside;
    if (!places_outside(velmar::fuzz::text(data, size), work, outside)) return 0;
    fs::create_directories(work);
    const fs::path archive = work / "game.tar";
    {
        std::ofstream out(archive, std::ios::binary);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    (void)velmar::game::unpack_tar_archive(archive);
    // Everything it made stays inside the archive's folder.
    for (const auto& entry : fs::directory_iterator(sandbox()))
        if (entry.path() != work) broken("an archive wrote outside its folder", entry.path().string());
    for (const auto& place : outside) {
        struct stat st {};
        if (::lstat(place.c_str(), &st) == 0) broken("an archive wrote where it names outside its folder", place);
    }
    std::error_code ec;
    fs::remove_all(work, ec);
    return 0;
}
