#pragma once
// The harness's updater settings and control lines.

#include <optional>

#include "launcher/harness/harness.hpp"
#include "launcher/updater/updater.hpp"

namespace velmar::harness {

// The built-in updater configuration with the flags applied: --updater-pubkey BASE64 (the configured
// key), --ca-file FILE (a CA the updater's HTTPS client trusts; the harness's engine trusts it too, for
// every other client of the launcher), --self-path FILE (the file an install
// replaces; without it an install replaces nothing). Both "--flag value" and "--flag=value". None, with
// a message on standard error, on a bad flag.
std::optional<updater::UpdaterConfig> updater_config_from_flags(int argc, char** argv);

// {"ctl":"update_boot_check"}: the start-up check once, with its automatic install.
void register_updater_ctls(CtlRegistry& registry);

}  // namespace velmar::harness
