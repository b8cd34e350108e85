/*
 * Moves one mutex-guarded update record through its states: no update, offer found, installing,
 * installed or failed. Each setter takes the lock, changes its fields and returns a copy made
 * while the lock is still held, so a caller can send that copy without holding the mutex. The
 * setters emit nothing themselves; the emit functions turn a copy into JSON and hand it to the
 * desktop. Progress counters start afresh whenever an install is marked as started.
 */
#include "launcher/updater/status.hpp"

#include <limits>

#include "launcher/dispatch/app.hpp"

namespace velmar::updater {

StatusHandle make_status_handle(std::string current_version) {
    auto handle = std::make_shared<Guarded<UpdateStatus>>();
    handle->value.current_version = std::move(current_version);
    return handle;
}

UpdateStatus update_status_snapshot(Guarded<UpdateStatus>& status) {
    std::lock_guard lock(status.mutex);
    return status.value;
}

// Drops an earlier offer together with its notes. The error field doubles as the obsolete-version
// notice here, so a plain "no update" also clears an old failure text.
UpdateStatus set_status_no_update(Guarded<UpdateStatus>& status, bool min_violation) {
    std::lock_guard lock(status.mutex);
    auto& s = status.value;
    s.available_version.reset();
    s.notes.reset();
    s.min_version_violation = min_violation;
    s.auto_installing = false;
    if (min_violation)
        s.error = kObsoleteNotice;
    else
        s.error.reset();
    return s;
}

// Only the error changes; an offer found by an earlier check stays in the record.
UpdateStatus set_status_check_failed(Guarded<UpdateStatus>& status, const std::string& error) {
    std::lock_guard lock(status.mutex);
    status.value.error = "update check failed: " + error;
    return status.value;
}

UpdateStatus set_status_update_available(Guarded<UpdateStatus>& status, const std::string& version,
                                         const std::optional<std::string>& notes, bool min_violation, bool is_boot) {
    std::lock_guard lock(status.mutex);
    auto& s = status.value;
    s.available_version = version;
    s.notes = notes;
    s.min_version_violation = min_violation;
    s.auto_installing = is_boot;
    s.error.reset();
    return s;
}

namespace {
// Takes no lock, so the caller must hold it. bytes_total has to be emptied here because
// apply_progress fills it only while it is empty.
void mark_installing(UpdateStatus& s) {
    s.installing = true;
    s.finished = false;
    s.bytes_done = 0;
    s.bytes_total.reset();
    s.error.reset();
}
}  // namespace

UpdateStatus set_status_installing(Guarded<UpdateStatus>& status) {
    std::lock_guard lock(status.mutex);
    mark_installing(status.value);
    return status.value;
}

std::optional<UpdateStatus> try_begin_install(Guarded<UpdateStatus>& status) {
    std::lock_guard lock(status.mutex);
    if (status.value.installing) return std::nullopt;
    mark_installing(status.value);
    return status.value;
}

UpdateStatus set_status_installed(Guarded<UpdateStatus>& status) {
    std::lock_guard lock(status.mutex);
    status.value.installing = false;
    status.value.finished = true;
    return status.value;
}

// Clearing installing is what lets try_begin_install succeed again; the byte counts stay where the
// transfer stopped.
UpdateStatus set_status_install_failed(Guarded<UpdateStatus>& status, const std::string& error) {
    std::lock_guard lock(status.mutex);
    auto& s = status.value;
    s.installing = false;
    s.auto_installing = false;
    s.error = "install failed: " + error;
    return s;
}

UpdateStatus apply_progress(Guarded<UpdateStatus>& status, std::uint64_t chunk_len,
                            std::optional<std::uint64_t> announced_total) {
    std::lock_guard lock(status.mutex);
    auto& s = status.value;
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    // The test subtracts instead of adding, so it cannot wrap: with bytes_done at max - 10, a
    // chunk of 25 exceeds the remaining 10 and the count stays at max.
    s.bytes_done = chunk_len > max - s.bytes_done ? max : s.bytes_done + chunk_len;
    if (!s.bytes_total && announced_total) s.bytes_total = announced_total;
    return s;
}

nlohmann::ordered_json serialize_update_status(const UpdateStatus& s) {
    auto opt = [](const auto& v) -> nlohmann::ordered_json {
        if (v) return *v;
        return nullptr;
    };
    // ordered_json keeps insertion order, so the order of these assignments is the key order the
    // page receives.
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["current_version"] = s.current_version;
    j["available_version"] = opt(s.available_version);
    j["notes"] = opt(s.notes);
    j["min_version_violation"] = s.min_version_violation;
    j["auto_installing"] = s.auto_installing;
    j["installing"] = s.installing;
    j["bytes_done"] = s.bytes_done;
    j["bytes_total"] = opt(s.bytes_total);
    j["finished"] = s.finished;
    j["error"] = opt(s.error);
    return j;
}

namespace {
void emit_quietly(Desktop& desktop, const char* event, const UpdateStatus& snapshot) {
    try {
        desktop.emit(event, serialize_update_status(snapshot));
    } catch (...) {
        // The page misses one copy; the next change sends a complete one again.
    }
}
}  // namespace

void emit_update_status(Desktop& desktop, const UpdateStatus& snapshot) { emit_quietly(desktop, kStatusEvent, snapshot); }
void emit_update_available(Desktop& desktop, const UpdateStatus& snapshot) {
    emit_quietly(desktop, kAvailableEvent, snapshot);
}

}  // namespace velmar::updater
