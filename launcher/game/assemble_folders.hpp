#pragma once
// Folders made by the run: each folder is made or found once, and a folder this run made holds nothing
// that it did not put there, so a destination in it needs no look for an existing file.

#include <sys/types.h>

#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "common/error.hpp"

namespace velmar::game::reassembly {

class Folders {
public:
    // Makes the folder when it is missing; `dev` is the file system that files in it lie on.
    Status ensure(const std::string& key, dev_t* dev = nullptr);
    bool made_by_run(const std::string& folder);
    // An archive was unpacked: the folders it reached may hold its entries now, or be gone.
    void unpacked();

private:
    std::mutex m_;
    std::unordered_map<std::string, dev_t> known_;
    std::unordered_set<std::string> made_;
};

}  // namespace velmar::game::reassembly
