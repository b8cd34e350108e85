#include "tests/support/auth_fixtures.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "launcher/auth/expiry.hpp"
#include "launcher/auth/session.hpp"
#include "launcher/logging/log.hpp"

namespace velmar::testing {

int connect_loopback(std::uint16_t port, int recv_timeout_seconds) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    if (recv_timeout_seconds > 0) {
        timeval tv{recv_timeout_seconds, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    return fd;
}

FakeWebsite::FakeWebsite() {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, res); };
    server_.Get(".*", handler);
    server_.Post(".*", handler);
    server_.Put(".*", handler);
    server_.Delete(".*", handler);
    // One request per connection, so stopping never waits for an idle keep-alive client.
    server_.set_keep_alive_max_count(1);
    port_ = static_cast<std::uint16_t>(server_.bind_to_any_port("127.0.0.1"));
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

FakeWebsite::~FakeWebsite() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
}

std::string FakeWebsite::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeWebsite::on(const std::string& method, const std::string& path, Handler handler) {
    std::lock_guard lock(mutex_);
    routes_[method + " " + path] = std::move(handler);
}

void FakeWebsite::reply_json(const std::string& method, const std::string& path, int status, const std::string& body) {
    on(method, path, [status, body](const httplib::Request&, httplib::Response& res) {
        res.status = status;
        if (!body.empty()) res.set_content(body, "application/json");
    });
}

void FakeWebsite::dispatch(const httplib::Request& req, httplib::Response& res) {
    Handler handler;
    {
        std::lock_guard lock(mutex_);
        LoggedRequest logged{req.method, req.path, req.target, req.body, std::nullopt};
        if (req.has_header("Authorization")) logged.authorization = req.get_header_value("Authorization");
        log_.push_back(std::move(logged));
        auto it = routes_.find(req.method + " " + req.path);
        if (it != routes_.end()) handler = it->second;
    }
    if (handler) {
        handler(req, res);
    } else {
        res.status = 404;
        res.set_content("no route", "text/plain");
    }
}

std::vector<LoggedRequest> FakeWebsite::requests() const {
    std::lock_guard lock(mutex_);
    return log_;
}

std::vector<LoggedRequest> FakeWebsite::requests_to(const std::string& path) const {
    std::lock_guard lock(mutex_);
    std::vector<LoggedRequest> out;
    for (const auto& r : log_)
        if (r.path == path) out.push_back(r);
    return out;
}

void FakeWebsite::clear_log() {
    std::lock_guard lock(mutex_);
    log_.clear();
}

void TestDesktop::emit(std::string_view event, const nlohmann::ordered_json& payload) {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), payload});
    calls_.push_back("event:" + std::string(event));
    cv_.notify_all();
}

void TestDesktop::call(std::string name) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(name));
}

std::vector<RecordedEvent> TestDesktop::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<std::string> TestDesktop::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

bool TestDesktop::wait_events(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return events_.size() >= n; });
}

AuthApp::AuthApp() : base_env_("VELMAR_WEBSITE_BASE", site.base()) {
    app.state = std::make_shared<AppState>(nullptr);
    app.desktop = desktop;
    app.runtime = &runtime;
    auth::set_credential_store(store);
}

AuthApp::~AuthApp() { runtime.join(); }

void AuthApp::set_session(std::string token, std::int64_t expires_at, WebUser user) {
    auto& s = *app.state->session;
    std::lock_guard lock(s.mutex);
    s.value.access_token = std::move(token);
    s.value.access_expires_at = expires_at;
    s.value.user = std::move(user);
}

AuthSession AuthApp::session() const {
    auto& s = *app.state->session;
    std::lock_guard lock(s.mutex);
    return s.value;
}

std::optional<std::string> AuthApp::stored_token() const {
    auto r = store->read();
    return r.ok() ? r.value() : std::nullopt;
}

std::string bundle_json(const std::string& access, const std::string& refresh, const std::string& expires_at,
                        std::int64_t id, const std::string& nickname) {
    nlohmann::ordered_json j;
    j["accessToken"] = access;
    j["refreshToken"] = refresh;
    j["accessExpiresAt"] = expires_at;
    j["user"] = {{"id", id}, {"login", "nia"}, {"nickname", nickname}, {"role", 1}, {"betaAccess", true}};
    return j.dump();
}

std::string rfc3339_in(std::int64_t seconds) {
    std::time_t t = static_cast<std::time_t>(auth::unix_now()) + seconds;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

}  // namespace velmar::testing
