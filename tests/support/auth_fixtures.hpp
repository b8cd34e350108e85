#pragma once
// Fixtures of the sign-in tests (ScopedEnv and LogCapture come from the foundation fixtures): a fake website on 127.0.0.1 that logs every request, a desktop that
// records events and window calls, and an application wired to both with an in-memory credential store.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "launcher/commands/app.hpp"
#include "launcher/platform/credentials.hpp"
#include "launcher/runtime/runtime.hpp"
#include "launcher/state/app_state.hpp"
#include "tests/support/foundation_fixtures.hpp"

namespace velmar::testing {

struct LoggedRequest {
    std::string method;
    std::string path;    // without the query
    std::string target;  // as sent, with the query
    std::string body;
    std::optional<std::string> authorization;
};

class FakeWebsite {
public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
    FakeWebsite();
    ~FakeWebsite();

    std::string base() const;
    std::uint16_t port() const { return port_; }

    // Routes by method and exact path; unknown routes answer 404 "no route".
    void on(const std::string& method, const std::string& path, Handler handler);
    // A JSON reply with the status.
    void reply_json(const std::string& method, const std::string& path, int status, const std::string& body);

    std::vector<LoggedRequest> requests() const;
    std::vector<LoggedRequest> requests_to(const std::string& path) const;
    void clear_log();

private:
    void dispatch(const httplib::Request& req, httplib::Response& res);
    httplib::Server server_;
    std::thread thread_;
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    std::map<std::string, Handler> routes_;
    std::vector<LoggedRequest> log_;
};

struct RecordedEvent {
    std::string name;
    nlohmann::ordered_json payload;
};

class TestDesktop final : public Desktop {
public:
    void emit(std::string_view event, const nlohmann::ordered_json& payload) override;
    void window_show() override { call("window_show"); }
    void window_hide() override { call("window_hide"); }
    void window_unminimize() override { call("window_unminimize"); }
    void window_focus() override { call("window_focus"); }
    void window_set_size(int, int) override { call("window_set_size"); }
    void window_center() override { call("window_center"); }
    Status open_url(const std::string&) override {
        call("open_url");
        return {};
    }
    Status open_path(const std::filesystem::path&) override {
        call("open_path");
        return {};
    }
    void notify(const std::string&, const std::string&) override { call("notify"); }
    void exit(int) override { call("exit"); }
    void restart() override { call("restart"); }

    std::vector<RecordedEvent> events() const;
    // Every call in order: window operations by name, events as "event:<name>".
    std::vector<std::string> calls() const;
    // Waits until at least n events have arrived; false on timeout.
    bool wait_events(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    void call(std::string name);
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::vector<RecordedEvent> events_;
    std::vector<std::string> calls_;
};

// An application on a runtime of its own, pointed at a fresh fake website.
class AuthApp {
public:
    AuthApp();
    ~AuthApp();

    FakeWebsite site;
    std::shared_ptr<TestDesktop> desktop = std::make_shared<TestDesktop>();
    std::shared_ptr<platform::CredentialStore> store = platform::make_memory_credential_store();
    Runtime runtime{4, 8};
    App app;

    template <class T>
    T run(asio::awaitable<T> task) {
        auto f = asio::co_spawn(runtime.executor(), std::move(task), asio::use_future);
        return f.get();
    }
    template <class T>
    std::future<T> start(asio::awaitable<T> task) {
        return asio::co_spawn(runtime.executor(), std::move(task), asio::use_future);
    }

    void set_session(std::string token, std::int64_t expires_at, WebUser user);
    AuthSession session() const;
    std::optional<std::string> stored_token() const;

private:
    ScopedEnv base_env_;
};

// A TokenBundle reply body.
std::string bundle_json(const std::string& access, const std::string& refresh, const std::string& expires_at,
                        std::int64_t id = 42, const std::string& nickname = "Nia");
// An RFC 3339 UTC text `seconds` from now.
std::string rfc3339_in(std::int64_t seconds);

// A TCP connection to 127.0.0.1:port, or -1 when refused. With a timeout, reads give up after that many seconds.
int connect_loopback(std::uint16_t port, int recv_timeout_seconds = 0);

}  // namespace velmar::testing
