// Game archives: unpacking any bytes as a tar archive ends in success or an error, and writes
// nothing outside the archive's own folder.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "launcher/game/assemble.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace fs = std::filesystem;

namespace {

const fs::path& sandbox() {
    static const fs::path root = [] {
        fs::path p = fs::temp_directory_path() / ("velmar-fuzz-tar-" + std::to_string(::getpid()));
        fs::remove_all(p);
        fs::create_directories(p);
        return p;
    }();
    return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path work = sandbox() / "work";
    fs::create_directories(work);
    const fs::path archive = work / "game.tar";
    {
        std::ofstream out(archive, std::ios::binary);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    (void)velmar::game::unpack_tar_archive(archive);
    // Everything it made stays inside the archive's folder.
    for (const auto& entry : fs::directory_iterator(sandbox()))
        if (entry.path() != work) velmar::fuzz::broken("an archive wrote outside its folder");
    std::error_code ec;
    fs::remove_all(work, ec);
    return 0;
}
