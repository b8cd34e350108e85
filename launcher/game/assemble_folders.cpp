/*
 * Creates destination folders and remembers them under a mutex, so repeated calls to ensure skip
 * the file system until unpacked clears both records.
 */
#include "launcher/game/assemble_folders.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "common/file_io.hpp"
#include "launcher/game/assemble_io.hpp"

namespace velmar::game::reassembly {

namespace fs = std::filesystem;

Status Folders::ensure(const std::string& key, dev_t* dev) {
    const fs::path folder(key);
    {
        std::lock_guard lock(m_);
        if (auto it = known_.find(key); it != known_.end()) {
            if (dev) *dev = it->second;
            return {};
        }
    }
    // The lock is not held during the system calls, so two threads may both get here; emplace then
    // keeps the first record. A failure records nothing, so a later call tries again.
    std::error_code ec;
    const bool made = fs::create_directories(folder, ec);
    if (ec) return file_error(ec).context("mkdir " + key);
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return file_error(errno).context("mkdir " + key);
    if (dev) *dev = st.st_dev;
    std::lock_guard lock(m_);
    known_.emplace(key, st.st_dev);
    if (made) made_.insert(key);
    return {};
}

bool Folders::made_by_run(const std::string& folder) {
    std::lock_guard lock(m_);
    return made_.count(folder) != 0;
}

void Folders::unpacked() {
    std::lock_guard lock(m_);
    known_.clear();
    made_.clear();
}

}  // namespace velmar::game::reassembly
