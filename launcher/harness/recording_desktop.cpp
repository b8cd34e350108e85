/*
 * Builds one JSON line for each desktop call and passes it to record(), which stores it or hands
 * it to the sink and returns the scripted failure of that operation, if there is one. The callers
 * turn that failure into an error Status or an exception, so a failing call still leaves its line
 * behind. One mutex guards the stored lines, the event count and the failure table.
 */
#include "launcher/harness/recording_desktop.hpp"

#include <stdexcept>

namespace velmar::harness {

using OJson = nlohmann::ordered_json;

std::optional<std::string> RecordingDesktop::record(std::string_view operation, Line line) {
    std::optional<std::string> failure;
    {
        // The failure is copied out under the lock, because fail() may change or erase the entry
        // once it is released. The sink is called after the lock ends, so a sink that reads from
        // this object does not deadlock.
        std::lock_guard lock(mutex_);
        if (auto it = failures_.find(operation); it != failures_.end()) failure = it->second;
        if (!sink_) {
            // Only stored events are counted: with a sink events_ stays 0.
            if (line.contains("event")) ++events_;
            lines_.push_back(std::move(line));
            cv_.notify_all();
        }
    }
    // The sink keeps whole lines apart itself.
    if (sink_) sink_(line);
    return failure;
}

void RecordingDesktop::emit(std::string_view event, const nlohmann::ordered_json& payload) {
    OJson line = OJson::object();
    line["event"] = std::string(event);
    line["payload"] = payload;
    if (auto failure = record("emit", std::move(line))) throw std::runtime_error(*failure);
}

Status RecordingDesktop::open_url(const std::string& url) {
    OJson line = OJson::object();
    line["shell"] = "open_url";
    line["args"] = OJson::array({url});
    if (auto failure = record("open_url", std::move(line))) return Error(*failure);
    return {};
}

Status RecordingDesktop::open_path(const std::filesystem::path& path) {
    OJson line = OJson::object();
    line["shell"] = "open_path";
    line["args"] = OJson::array({path.string()});
    if (auto failure = record("open_path", std::move(line))) return Error(*failure);
    return {};
}

void RecordingDesktop::shell(std::string_view operation, nlohmann::ordered_json args) {
    OJson line = OJson::object();
    line["shell"] = std::string(operation);
    // An array is taken as the full argument list and anything else becomes its single element:
    // [800,600] stays as it is, "main" becomes ["main"].
    line["args"] = args.is_array() ? std::move(args) : OJson::array({std::move(args)});
    if (auto failure = record(operation, std::move(line))) throw std::runtime_error(*failure);
}

void RecordingDesktop::fail(std::string operation, std::optional<std::string> message) {
    std::lock_guard lock(mutex_);
    if (message) failures_[std::move(operation)] = std::move(*message);
    else failures_.erase(operation);
}

std::vector<RecordingDesktop::Line> RecordingDesktop::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::vector<RecordingDesktop::Event> RecordingDesktop::events() const {
    std::lock_guard lock(mutex_);
    std::vector<Event> out;
    for (const auto& l : lines_)
        if (l.contains("event")) out.push_back({l["event"].get<std::string>(), l["payload"]});
    return out;
}

// Takes no lock of its own: events() locks mutex_, which is not recursive, and returns copies
// whose names can be moved out.
std::vector<std::string> RecordingDesktop::event_names() const {
    std::vector<std::string> out;
    for (auto& e : events()) out.push_back(std::move(e.name));
    return out;
}

std::vector<std::string> RecordingDesktop::calls() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& l : lines_)
        out.push_back(l.contains("event") ? "event:" + l["event"].get<std::string>() : l["shell"].get<std::string>());
    return out;
}

std::vector<nlohmann::ordered_json> RecordingDesktop::args_of(std::string_view operation) const {
    std::lock_guard lock(mutex_);
    std::vector<OJson> out;
    for (const auto& l : lines_)
        if (l.contains("shell") && l["shell"].get<std::string>() == operation) out.push_back(l["args"]);
    return out;
}

bool RecordingDesktop::wait_events(std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    // n counts from the start of the recording, not from this call: with three events already
    // stored, a wait for 3 returns at once.
    return cv_.wait_for(lock, limit, [&] { return events_ >= n; });
}

}  // namespace velmar::harness
