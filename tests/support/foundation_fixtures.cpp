#include "tests/support/foundation_fixtures.hpp"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

#include "launcher/logging/log.hpp"

namespace velmar::testing {

TempDir::TempDir() {
    std::random_device rd;
    auto base = std::filesystem::temp_directory_path();
    for (;;) {
        auto p = base / ("velmar-test-" + std::to_string(rd()) + std::to_string(rd()));
        if (std::filesystem::create_directory(p)) {
            path_ = p;
            break;
        }
    }
}

TempDir::~TempDir() {
    std::error_code ec;
    // Restore write access first, so folders a test made read-only can go; links are never followed.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add | std::filesystem::perm_options::nofollow, ec);
    std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    old_ = get_env(name_.c_str());
    if (value) ::setenv(name_.c_str(), value->c_str(), 1);
    else ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
}

std::optional<std::string> get_env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::filesystem::path& path, std::string_view data) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::string pseudo_random_bytes(std::size_t size, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; i += 8) {
        const std::uint64_t v = rng();
        for (std::size_t k = 0; k < 8 && i + k < size; ++k) out[i + k] = static_cast<char>(v >> (8 * k));
    }
    return out;
}

void run_or_throw(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("command failed: " + command);
}

std::string shell_quote(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

namespace {

struct ProcessLog {
    std::filesystem::path dir;
    log::LogGuard guard;
    ProcessLog() {
        dir = std::filesystem::temp_directory_path() / ("velmar-test-log-" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir);
        log::LogOptions o;
        o.dir = dir;
        o.stdout_copy = false;
        o.filter = log::parse_filter("debug").value();
        guard = log::init_logging(std::move(o));
    }
    std::vector<std::string> all_lines() {
        guard.flush();
        std::vector<std::string> out;
        for (auto& e : std::filesystem::directory_iterator(dir)) {
            std::ifstream in(e.path());
            std::string line;
            while (std::getline(in, line)) out.push_back(line);
        }
        return out;
    }
};

ProcessLog& process_log() {
    static ProcessLog log;
    return log;
}

}  // namespace

LogCapture::LogCapture() { start_ = process_log().all_lines().size(); }

std::vector<nlohmann::json> LogCapture::lines() const {
    auto all = process_log().all_lines();
    std::vector<nlohmann::json> out;
    for (std::size_t i = start_; i < all.size(); ++i) out.push_back(nlohmann::json::parse(all[i]));
    return out;
}

std::vector<nlohmann::json> LogCapture::with_message(const std::string& message) const {
    std::vector<nlohmann::json> out;
    for (auto& l : lines())
        if (l["fields"].value("message", "") == message) out.push_back(l);
    return out;
}

}  // namespace velmar::testing
