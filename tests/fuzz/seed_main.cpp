// The entry of a fuzz target outside the fuzz build: the target runs once on each input named on the
// command line, a file or every file of a folder (in name order), so that the ordinary build compiles
// every target and its test runs the seeds. A broken invariant ends the program as it ends the fuzzer.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "common/file_io.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    std::vector<fs::path> inputs;
    for (int i = 1; i < argc; ++i) {
        const fs::path named = argv[i];
        std::error_code ec;
        if (!fs::is_directory(named, ec)) {
            inputs.push_back(named);
            continue;
        }
        std::vector<fs::path> files;
        for (fs::directory_iterator it(named, ec), end; !ec && it != end; it.increment(ec))
            if (it->is_regular_file(ec)) files.push_back(it->path());
        if (ec) {
            std::fprintf(stderr, "%s: %s\n", named.c_str(), velmar::os_error_text(ec).c_str());
            return 2;
        }
        // A folder without a seed runs nothing and would pass: a target's seeds went missing.
        if (files.empty()) {
            std::fprintf(stderr, "%s: no seed in this folder\n", named.c_str());
            return 2;
        }
        std::sort(files.begin(), files.end());
        inputs.insert(inputs.end(), files.begin(), files.end());
    }
    if (inputs.empty()) {
        std::fprintf(stderr, "usage: %s SEED_FILE_OR_FOLDER...\n", argc > 0 ? argv[0] : "fuzz target");
        return 2;
    }
    for (const auto& path : inputs) {
        std::string bytes;
        if (const int err = velmar::read_file(path, bytes); err != 0) {
            std::fprintf(stderr, "%s: %s\n", path.c_str(), velmar::file_error_text(err).c_str());
            return 2;
        }
        // Named first, so that a seed that ends the program is known by its name.
        std::fprintf(stderr, "running %s (%zu bytes)\n", path.c_str(), bytes.size());
        LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    }
    std::fprintf(stderr, "%zu inputs ran\n", inputs.size());
    return 0;
}
