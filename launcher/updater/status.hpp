#pragma once
// The one update-status record of the process: setters that change it under its lock and hand back a
// snapshot, the per-chunk progress step, its JSON form and the event that carries it to the page.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "launcher/state/app_state.hpp"

namespace velmar {
class Desktop;
}

namespace velmar::updater {

using StatusHandle = std::shared_ptr<Guarded<UpdateStatus>>;

inline constexpr const char* kStatusEvent = "launcher://update-status";
inline constexpr const char* kAvailableEvent = "launcher://update-available";
inline constexpr const char* kObsoleteNotice =
    "Cette version du launcher est obsolète. Réinstalle depuis le site officiel.";

// A fresh record for this launcher version.
StatusHandle make_status_handle(std::string current_version);

UpdateStatus update_status_snapshot(Guarded<UpdateStatus>& status);

UpdateStatus set_status_no_update(Guarded<UpdateStatus>& status, bool min_violation);
UpdateStatus set_status_check_failed(Guarded<UpdateStatus>& status, const std::string& error);
UpdateStatus set_status_update_available(Guarded<UpdateStatus>& status, const std::string& version,
                                         const std::optional<std::string>& notes, bool min_violation, bool is_boot);
UpdateStatus set_status_installing(Guarded<UpdateStatus>& status);
UpdateStatus set_status_installed(Guarded<UpdateStatus>& status);
UpdateStatus set_status_install_failed(Guarded<UpdateStatus>& status, const std::string& error);

// Marks an install as started unless one already runs; the test and the change share one hold of
// the lock so that two installs can never both start. Empty when one is running (record untouched).
std::optional<UpdateStatus> try_begin_install(Guarded<UpdateStatus>& status);

// One received chunk: bytes_done grows (saturating), bytes_total takes the announced size once.
UpdateStatus apply_progress(Guarded<UpdateStatus>& status, std::uint64_t chunk_len,
                            std::optional<std::uint64_t> announced_total);

// Exactly the ten keys, in declaration order; absent values are null.
nlohmann::ordered_json serialize_update_status(const UpdateStatus& snapshot);

// Sends the snapshot as an event; a failure to emit is dropped.
void emit_update_status(Desktop& desktop, const UpdateStatus& snapshot);
void emit_update_available(Desktop& desktop, const UpdateStatus& snapshot);

}  // namespace velmar::updater
