// Tar unpacking: an archive's entries published in its folder, through a staging folder beside it.

#include "launcher/game/assemble.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/file_io.hpp"
#include "launcher/game/assemble_io.hpp"
#include "launcher/game/scratch.hpp"

namespace velmar::game {

namespace fs = std::filesystem;

namespace {

using reassembly::entry_exists;

struct ArchiveDeleter {
    void operator()(struct archive* a) const { archive_read_free(a); }
};
struct DiskDeleter {
    void operator()(struct archive* a) const { archive_write_free(a); }
};

// An entry name made relative: root and drive prefixes dropped, "." parts removed. None when a part is "..".
std::optional<std::vector<std::string>> clean_entry_name(std::string_view name) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    bool first = true;
    while (start <= name.size()) {
        std::size_t end = name.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = name.size();
        std::string_view part = name.substr(start, end - start);
        bool drive = first && part.size() == 2 && part[1] == ':' &&
                     ((part[0] >= 'A' && part[0] <= 'Z') || (part[0] >= 'a' && part[0] <= 'z'));
        if (part == "..") return std::nullopt;
        if (!part.empty() && part != "." && !drive) parts.emplace_back(part);
        first = false;
        start = end + 1;
    }
    return parts;
}

// A symbolic link stays inside the folder when its target is relative and never goes up: every link then
// resolves below its own folder, whatever other links it passes through.
bool symlink_stays_inside(std::string_view target) {
    if (target.empty() || target.front() == '/' || target.front() == '\\') return false;
    if (target.size() >= 2 && target[1] == ':') return false;
    std::size_t start = 0;
    while (start <= target.size()) {
        std::size_t end = target.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = target.size();
        if (target.substr(start, end - start) == "..") return false;
        start = end + 1;
    }
    return true;
}

fs::path join_parts(const fs::path& base, const std::vector<std::string>& parts) {
    fs::path p = base;
    for (const auto& s : parts) p /= s;
    return p;
}

std::string archive_message(struct archive* a) {
    const char* s = archive_error_string(a);
    return s ? s : "unknown archive error";
}

// The disk writer's text with the system's reason, which it leaves out ("Write failed").
std::string write_failure_text(struct archive* a) {
    std::string text = archive_message(a);
    if (const int err = archive_errno(a); err > 0) text += ": " + file_error_text(err);
    return text;
}

// Every entry of the open archive into `staging`.
Status extract_entries(struct archive* in, const fs::path& staging) {
    std::unique_ptr<struct archive, DiskDeleter> disk(archive_write_disk_new());
    // No permissions beyond the umask, no owners: the tar's modes do not grant set-id bits.
    archive_write_disk_set_options(disk.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                   ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    for (;;) {
        struct archive_entry* entry = nullptr;
        int r = archive_read_next_header(in, &entry);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) return Error(archive_message(in));
        const char* raw_name = archive_entry_pathname(entry);
        std::string name = raw_name ? raw_name : "";
        auto parts = clean_entry_name(name);
        if (!parts || parts->empty()) {  // a ".." component, or nothing left of the name
            archive_read_data_skip(in);
            continue;
        }
        auto type = archive_entry_filetype(entry);
        const char* hardlink = archive_entry_hardlink(entry);
        if (hardlink) {
            auto target = clean_entry_name(hardlink);
            if (!target || target->empty())
                return Error(fmt::format("entry {} links to {} outside the target folder", name, hardlink));
            archive_entry_set_hardlink(entry, join_parts(staging, *target).c_str());
        } else if (type == AE_IFLNK) {
            const char* link = archive_entry_symlink(entry);
            if (!link || !symlink_stays_inside(link))
                return Error(fmt::format("entry {} links to {} outside the target folder", name, link ? link : ""));
        } else if (type != AE_IFREG && type != AE_IFDIR) {
            archive_read_data_skip(in);  // devices, fifos and sockets are never created
            continue;
        }
        archive_entry_set_pathname(entry, join_parts(staging, *parts).c_str());
        r = archive_write_header(disk.get(), entry);
        if (r < ARCHIVE_WARN) return Error(fmt::format("{}: {}", name, archive_message(disk.get())));
        if (archive_entry_size(entry) > 0 || type == AE_IFREG) {
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            for (;;) {
                r = archive_read_data_block(in, &block, &size, &offset);
                if (r == ARCHIVE_EOF) break;
                if (r < ARCHIVE_WARN) return Error(archive_message(in));
                // The disk writer reports a failed or short write (a full disk) as a mere warning, and
                // then pads the file to its size with zeros: any warning here fails the unpack.
                if (archive_write_data_block(disk.get(), block, size, offset) < ARCHIVE_OK)
                    return Error(fmt::format("{}: {}", name, write_failure_text(disk.get())));
            }
        }
        if (archive_write_finish_entry(disk.get()) < ARCHIVE_WARN)
            return Error(fmt::format("{}: {}", name, archive_message(disk.get())));
    }
    if (archive_write_close(disk.get()) < ARCHIVE_WARN) return Error(archive_message(disk.get()));
    return {};
}

}  // namespace

Status unpack_tar_archive(const fs::path& archive) { return unpack_tar_archive(archive, archive); }

Status unpack_tar_archive(const fs::path& source, const fs::path& archive) {
    if (archive.empty() || archive == archive.root_path())
        return Error(fmt::format("archive {} has no parent directory", archive.string()));
    fs::path parent = archive.parent_path();
    fs::path staging = staging_path(archive);

    std::error_code ec;
    if (entry_exists(staging)) {
        fs::remove_all(staging, ec);
        if (ec) return file_error(ec).context("clear stale staging " + staging.string());
    }
    fs::create_directories(staging, ec);
    if (ec) return file_error(ec);
    // Links above the staging folder are the user's own; only links met inside it are checked.
    fs::path real_staging = fs::canonical(staging, ec);
    if (ec) return file_error(ec);

    UniqueFd fd;
    if (int err = open_regular(source, fd)) return file_error(err).context("open archive " + archive.string());
    std::unique_ptr<struct archive, ArchiveDeleter> in(archive_read_new());
    archive_read_support_format_tar(in.get());
    if (archive_read_open_fd(in.get(), fd.get(), 1 << 16) != ARCHIVE_OK)
        return Error(archive_message(in.get())).context("open archive " + archive.string());

    auto st = extract_entries(in.get(), real_staging);
    if (!st.ok()) return std::move(st).error().context("unpack " + archive.string());
    archive_read_close(in.get());
    in.reset();
    fd.reset();
    // On the disk before anything is published: a write that the disk refuses only later fails here.
    {
        UniqueFd dir(::open(real_staging.c_str(), kFolderFlags));
        if (!dir || ::syncfs(dir.get()) != 0)
            return file_error(errno).context("flushing " + real_staging.string()).context("unpack " + archive.string());
    }

    // The listing is taken whole before anything moves out of the folder.
    std::vector<fs::path> top;
    for (fs::directory_iterator it(real_staging, ec), end; !ec && it != end; it.increment(ec)) top.push_back(it->path());
    if (ec) return file_error(ec);
    // Each entry takes its target's place in one step, the previous content going into the staging folder
    // in exchange; when a step fails, the steps made are undone, so that the folder keeps its previous
    // content rather than a mix of two releases.
    struct Moved {
        const fs::path* entry;
        fs::path target;
        bool exchanged;
    };
    std::vector<Moved> moved;
    auto undo = [&] {
        for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
            if (it->exchanged) (void)::renameat2(AT_FDCWD, it->target.c_str(), AT_FDCWD, it->entry->c_str(), RENAME_EXCHANGE);
            else (void)::rename(it->target.c_str(), it->entry->c_str());
        }
    };
    auto publish_error = [&](int err, const fs::path& entry, const fs::path& target) {
        undo();
        return file_error(err).context(fmt::format("publish {} → {}", entry.string(), target.string()));
    };
    for (const auto& entry : top) {
        fs::path target = parent / entry.filename();
        if (entry_exists(target)) {
            if (::renameat2(AT_FDCWD, entry.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
                moved.push_back({&entry, std::move(target), true});
                continue;
            }
            if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return publish_error(errno, entry, target);
            // A file system that cannot exchange: the old entry goes first.
            std::error_code rm;
            auto kind = fs::symlink_status(target, rm).type();
            if (kind == fs::file_type::directory) fs::remove_all(target, rm);
            else fs::remove(target, rm);
            if (rm) {
                undo();
                return file_error(rm).context("replace " + target.string());
            }
        }
        if (::rename(entry.c_str(), target.c_str()) != 0) return publish_error(errno, entry, target);
        moved.push_back({&entry, std::move(target), false});
    }
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    return {};
}

}  // namespace velmar::game
