#include "tests/support/dovi_fixtures.hpp"

#include <cstdlib>
#include <fstream>

#include "launcher/logging/log.hpp"

namespace velmar::testing {

dovi::DoviHandler DoviTestHooks::make(std::shared_ptr<GameSessionRegistry> registry, asio::any_io_executor blocking) const {
    dovi::DoviHandler h;
    h.registry = std::move(registry);
    auto st = state;
    h.session_provider = std::make_shared<const dovi::dovi_session_provider>([st]() -> dovi::dovi_session_token_future {
        st->calls++;
        std::lock_guard lock(st->m);
        co_return st->session;
    });
    h.url_opener = std::make_shared<const dovi::dovi_url_opener>([st](const std::string& url) {
        std::lock_guard lock(st->m);
        st->opened.push_back(url);
    });
    h.auto_connect_type = std::make_shared<const dovi::dovi_auto_connect_type>([st] {
        std::lock_guard lock(st->m);
        return dovi::auto_connect_type_value(st->auto_connect);
    });
    h.blocking = std::move(blocking);
    return h;
}

struct DoviTestLog::Guard {
    log::LogGuard guard;
};

DoviTestLog& DoviTestLog::get() {
    static DoviTestLog instance;
    return instance;
}

DoviTestLog::DoviTestLog() {
    dir_ = std::filesystem::temp_directory_path() / ("dovi-test-log-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    log::LogOptions options;
    options.dir = dir_;
    options.filter = *log::parse_filter("info");
    options.stdout_copy = false;
    guard_ = std::make_shared<Guard>();
    guard_->guard = log::init_logging(std::move(options));
}

std::vector<nlohmann::json> DoviTestLog::lines() {
    guard_->guard.flush();
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    std::vector<nlohmann::json> out;
    for (const auto& f : files) {
        std::ifstream in(f);
        std::string line;
        while (std::getline(in, line))
            if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
}

std::vector<nlohmann::json> DoviTestLog::with_message(const std::string& message) {
    std::vector<nlohmann::json> out;
    for (auto& l : lines())
        if (l["fields"].value("message", "") == message) out.push_back(l);
    return out;
}

std::vector<nlohmann::json> DoviTestLog::since(std::size_t mark) {
    auto all = lines();
    if (mark >= all.size()) return {};
    return {all.begin() + static_cast<std::ptrdiff_t>(mark), all.end()};
}

}  // namespace velmar::testing
