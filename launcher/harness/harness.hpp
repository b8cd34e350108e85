#pragma once
// The headless harness: the launcher core driven by JSON lines on standard input, with a desktop layer
// that records every call as a JSON line on standard output. A test tool, not part of the product.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "launcher/dispatch/app.hpp"
#include "launcher/dispatch/command_table.hpp"
#include "launcher/harness/recording_desktop.hpp"

namespace velmar::harness {

// The one writer of standard output: whole lines, never interleaved.
class OutputWriter {
public:
    void write(const nlohmann::ordered_json& line);

private:
    std::mutex mutex_;
};

// Calls in flight, so the end of input can wait for them.
class PendingCalls {
public:
    void started();
    void finished();
    // Returns once none is left, however long the calls take (an install can run for many minutes).
    void wait_idle();

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::size_t count_ = 0;
};

struct Context {
    App& app;
    OutputWriter& out;
    RecordingDesktop& desktop;
    const CommandTable& commands;
    PendingCalls& pending;
    bool stop_reading = false;  // set by a control line to end the input early
};

// A control line's handler: gets the whole line, returns the answer's extra members (an object, or
// null for none), or an error whose text goes into the answer as "err".
using CtlHandler = std::function<Result<nlohmann::ordered_json>(Context&, const nlohmann::json& line)>;

class CtlRegistry {
public:
    bool add(std::string name, CtlHandler handler) { return handlers_.emplace(std::move(name), std::move(handler)).second; }
    const CtlHandler* find(const std::string& name) const {
        auto it = handlers_.find(name);
        return it == handlers_.end() ? nullptr : &it->second;
    }

private:
    std::map<std::string, CtlHandler> handlers_;
};

// Every control line (launcher/harness/all_ctls.cpp): one registration call per area.
void register_all_ctls(CtlRegistry& registry);

// Reads requests from in until its end (or a stop), answering each on out.
void run_lines(std::istream& in, Context& ctx, const CtlRegistry& ctls);

}  // namespace velmar::harness
