#pragma once
// The launcher's start-up, in its fixed order, then the desktop event loop for the rest of the process.

#include <memory>
#include <optional>
#include <string>

#include "launcher/updater/updater.hpp"

namespace velmar::app {

// What a launcher of a build of its own (the demo world's) is given in place of what is built in, before
// start-up. The product's entry gives nothing.
struct Overrides {
    // The public key release manifests are checked with (64 hex digits); none: the built-in one.
    std::optional<std::string> manifest_public_key;
    // The updater's configuration; null: the built-in one.
    std::shared_ptr<const updater::UpdaterConfig> updater;
};

// Does not return in normal operation: the process ends from inside the event loop.
int run(int argc, char** argv, const Overrides& overrides = {});

}  // namespace velmar::app
