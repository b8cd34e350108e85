/*
 * Lookups and merges share the table's lock while a change takes it alone, so no reader meets a
 * half-written value. Changes go to the table and leave the C environment untouched.
 */
#include "launcher/platform/environment.hpp"

#include <cstdlib>
#include <map>
#include <mutex>
#include <shared_mutex>

extern char** environ;

namespace velmar::platform {
namespace {

struct EnvTable {
    std::shared_mutex mutex;
    std::map<std::string, std::string, std::less<>> values;
};

EnvTable& table() {
    static EnvTable t;
    return t;
}

}  // namespace

std::optional<std::string> env_value(std::string_view name) {
    auto& t = table();
    {
        std::shared_lock lock(t.mutex);
        // A value set to empty still counts as found and hides the process environment's.
        if (auto it = t.values.find(name); it != t.values.end()) return it->second;
    }
    // A string_view need not end in a zero byte, which getenv needs, hence the copy.
    const char* v = std::getenv(std::string(name).c_str());
    return v ? std::optional<std::string>(v) : std::nullopt;
}

void env_set(std::string_view name, std::string value) {
    auto& t = table();
    std::unique_lock lock(t.mutex);
    t.values.insert_or_assign(std::string(name), std::move(value));
}

std::vector<std::string> child_environment() {
    auto& t = table();
    std::shared_lock lock(t.mutex);
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        auto name = entry.substr(0, entry.find('='));
        // Names in the table are skipped here so that each appears once: with A=1 inherited and
        // A=2 set, the child gets only A=2.
        if (!t.values.count(name)) out.emplace_back(entry);
    }
    for (const auto& [name, value] : t.values) out.push_back(name + "=" + value);
    return out;
}

namespace detail {
void clear_env_table() {
    auto& t = table();
    std::unique_lock lock(t.mutex);
    t.values.clear();
}
}  // namespace detail

}  // namespace velmar::platform
