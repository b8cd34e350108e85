// The .env loader on an arbitrary file: it applies only a file that is UTF-8 text, never changes a
// variable that is already set, and sets only names and values that are not empty.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>

#include "common/text.hpp"
#include "launcher/app/env_file.hpp"
#include "tests/fuzz/fuzz_support.hpp"

extern char** environ;

namespace {

std::map<std::string, std::string> environment() {
    std::map<std::string, std::string> out;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        out[entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
    }
    return out;
}

const std::filesystem::path& env_path() {
    static const std::filesystem::path p = velmar::fuzz::scratch_file(".env");
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using velmar::fuzz::broken;
    const std::string_view text = velmar::fuzz::text(data, size);
    {
        std::ofstream out(env_path(), std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    ::chmod(env_path().c_str(), 0600);
    const auto before = environment();
    const bool applied = velmar::app::load_env_file(env_path());
    const auto after = environment();
    if (applied != velmar::is_valid_utf8(text)) broken("applied a file that is not UTF-8 text, or refused one that is");
    for (const auto& [name, value] : before) {
        auto it = after.find(name);
        if (it == after.end() || it->second != value) broken("a variable already set was changed");
    }
    for (const auto& [name, value] : after) {
        if (before.count(name)) continue;
        if (!applied) broken("a refused file set a variable");
        if (name.empty() || value.empty()) broken("an empty name or value was set");
        ::unsetenv(name.c_str());  // the next input starts from the same environment
    }
    return 0;
}
