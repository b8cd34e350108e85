#pragma once
// The harness's updater settings and control lines.

#include "launcher/harness/harness.hpp"

namespace velmar::harness {

// --updater-pubkey BASE64 (the configured key), --ca-file FILE (a CA the updater's HTTPS client
// trusts), --self-path FILE (the file an install replaces; without it an install replaces nothing).
// Both "--flag value" and "--flag=value". Returns false, with a message on standard error, on a bad flag.
bool apply_updater_flags(int argc, char** argv);

// {"ctl":"update_boot_check"}: the start-up check once, with its automatic install.
void register_updater_ctls(CtlRegistry& registry);

}  // namespace velmar::harness
