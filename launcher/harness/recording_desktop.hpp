#pragma once
// A desktop layer that records every call. The harness writes each call out as a JSON line; a test
// keeps them in memory, reads them back and scripts what an operation answers.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "launcher/dispatch/app.hpp"

namespace velmar::harness {

// Every desktop call becomes {"shell":"<operation>","args":[...]}; events {"event":..,"payload":..}.
class RecordingDesktop final : public Desktop {
public:
    using Line = nlohmann::ordered_json;
    using Sink = std::function<void(const Line&)>;
    struct Event {
        std::string name;
        nlohmann::ordered_json payload;
    };

    // Keeps every call in memory, for the reading functions below.
    RecordingDesktop() = default;
    // Hands every call to the sink as it happens and keeps nothing (the harness's standard output).
    explicit RecordingDesktop(Sink sink) : sink_(std::move(sink)) {}

    void emit(std::string_view event, const nlohmann::ordered_json& payload) override;
    void window_show() override { shell("window_show"); }
    void window_hide() override { shell("window_hide"); }
    void window_unminimize() override { shell("window_unminimize"); }
    void window_focus() override { shell("window_focus"); }
    void window_set_size(int width, int height) override { shell("window_set_size", {width, height}); }
    void window_center() override { shell("window_center"); }
    Status open_url(const std::string& url) override;
    Status open_path(const std::filesystem::path& path) override;
    void notify(const std::string& title, const std::string& body) override { shell("notify", {title, body}); }
    void exit(int code) override { shell("exit", {code}); }
    void restart() override { shell("restart"); }

    // Records any other desktop operation (tray, dialogs, ...).
    void shell(std::string_view operation, nlohmann::ordered_json args = nlohmann::ordered_json::array());

    // From now on the operation ("open_path", "emit", ...) is still recorded, then fails with the message:
    // those that answer a Status return it as the error, the others throw std::runtime_error.
    // nullopt makes it succeed again.
    void fail(std::string operation, std::optional<std::string> message);

    // Every call so far, in order, as the harness writes them.
    std::vector<Line> lines() const;
    std::vector<Event> events() const;
    std::vector<std::string> event_names() const;
    // Every call's name in order; an event as "event:<name>".
    std::vector<std::string> calls() const;
    // The argument arrays of each call of the operation, in order.
    std::vector<nlohmann::ordered_json> args_of(std::string_view operation) const;
    // Waits until at least n events have been emitted; false after the time.
    bool wait_events(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

private:
    // Records the line; the scripted failure of the operation, if any.
    std::optional<std::string> record(std::string_view operation, Line line);

    Sink sink_;
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::vector<Line> lines_;
    std::size_t events_ = 0;
    std::map<std::string, std::string, std::less<>> failures_;
};

}  // namespace velmar::harness
