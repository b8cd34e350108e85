/*
 * Runs an HTTP server on a loopback port in its own thread, recording POST requests and answering
 * them from routes the test sets, and reads the process log back as JSON. Requests arrive on
 * server threads, so mutex_ guards routes_ and seen_ against the test's own calls. The log reader
 * is a single instance that installs the logger on first use. Handlers made here take their
 * outcomes from a State the test also holds.
 */
#include "tests/support/dovi_website.hpp"

#include <cstdlib>
#include <fstream>

#include <httplib.h>

#include "launcher/logging/log.hpp"

namespace velmar::testing {

DoviFakeWebsite::DoviFakeWebsite() : server_(std::make_unique<httplib::Server>()) {
    // The pattern takes any path, so a request without a route is still recorded before it gets
    // the 404.
    server_->Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
        Seen s{req.path, req.get_header_value("Authorization"), req.get_header_value("Content-Type"), req.body};
        std::function<Answer(const Seen&)> fn;
        {
            std::lock_guard lock(mutex_);
            seen_.push_back(s);
            // Searched newest first: after a 200 and then a 500 are set for the same path, the 500
            // is used, though both entries stay.
            for (auto it = routes_.rbegin(); it != routes_.rend(); ++it)
                if (it->first == req.path) {
                    fn = it->second;
                    break;
                }
        }
        // Runs with mutex_ released, so fn may itself call seen() or answer_with() without a
        // deadlock, and the delay below does not keep the test or other requests from the lists.
        Answer a = fn ? fn(s) : Answer{404, "no route"};
        if (a.delay.count() > 0) std::this_thread::sleep_for(a.delay);
        res.status = a.status;
        if (a.status != 204) res.set_content(a.body, "application/json");
    });
    // One request per connection, so stopping never waits out a keep-alive.
    server_->set_keep_alive_max_count(1);
    // Binding comes first because base() needs the port the system picked; listen_after_bind()
    // then blocks until stop(), hence the thread.
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ::setenv("VELMAR_WEBSITE_BASE", base().c_str(), 1);
}

DoviFakeWebsite::~DoviFakeWebsite() {
    // Makes the listening call return; without it join() would wait forever.
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string DoviFakeWebsite::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

void DoviFakeWebsite::answer(const std::string& path, Answer a) {
    answer_with(path, [a](const Seen&) { return a; });
}

void DoviFakeWebsite::answer_with(const std::string& path, std::function<Answer(const Seen&)> fn) {
    std::lock_guard lock(mutex_);
    routes_.emplace_back(path, std::move(fn));
}

std::vector<DoviFakeWebsite::Seen> DoviFakeWebsite::seen(const std::string& path) const {
    std::lock_guard lock(mutex_);
    std::vector<Seen> out;
    for (const auto& s : seen_)
        if (s.path == path) out.push_back(s);
    return out;
}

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
    // A folder left by an earlier process with the same id would mix its lines into this run's.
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
    // Directory iteration has no fixed order, while since() needs older lines to keep their
    // indexes.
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
    // With 5 lines in the log, mark 3 gives those at indexes 3 and 4, and mark 5 gives none.
    if (mark >= all.size()) return {};
    return {all.begin() + static_cast<std::ptrdiff_t>(mark), all.end()};
}

}  // namespace velmar::testing
