#pragma once
// One destination's file: the existing one checked, or a temporary sibling written from its chunks or
// its bundle, read back from the disk and put in its place; an archive unpacked beside it.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/file_io.hpp"
#include "common/manifest.hpp"
#include "launcher/game/assemble_bundles.hpp"
#include "launcher/game/assemble_folders.hpp"

namespace velmar::game::reassembly {

// Everything one call shares across its destinations.
struct Run {
    Run(const std::filesystem::path& r, const Manifest& manifest);
    const std::filesystem::path& root;
    Bundles bundles;
    Folders folders;
    long pid;
};

// How one write of a destination goes: flushed on its own (the plain order) or left for a flush of the
// whole batch; the cached objects read, so that a later purge of one of them can be noticed.
struct WriteOpts {
    bool ahead = false;  // worked on ahead of its turn: no flush of its own and no purge, its mode set at once
    std::uint32_t mode = 0;
    std::vector<std::string_view>* read_ids = nullptr;  // views of the manifest's ids, which outlive the run
    std::vector<std::string>* purged = nullptr;  // ids deleted by a purge are appended here
};

bool is_tar(std::string_view path);

bool already_correct(const std::string& local, const Blob& blob);

// What follows for a destination that holds the right bytes: its attributes stay as they are; an archive
// is unpacked again when its unpacked entry is missing or a staging folder tells of an unpack cut short.
Status finish_correct(const std::string& local, const Destination& d);

// What follows once the new file is complete and verified: an archive is unpacked from the temporary
// file first and takes its name only then, so that an archive under its name always has its content
// published beside it; then the replace and the mode.
Status finish_written(const std::string& tmp, const std::string& local, const Destination& d, bool mode_set = false);

// Folder, temporary name and the written (not yet verified) temporary file, left open in `out`.
Status write_tmp(Run& run, const Blob& blob, const Destination& d, const std::string& local, std::string& tmp, UniqueFd& out,
                 const WriteOpts& o, dev_t* dev = nullptr);

// Post-write verification: the file read back through its descriptor once its bytes went to the disk.
Status verify_tmp(int fd, const std::string& tmp, const Blob& blob);

// One destination from start to end, its file flushed on its own: the order every result is defined by.
Status materialize(Run& run, const std::filesystem::path& real_root, const Blob& blob, const Destination& d,
                   std::vector<std::string>& purged);

}  // namespace velmar::game::reassembly
