#pragma once
// The harness's control lines of the game-client server: start it, register game sessions, and name
// processes that count as started game clients.

#include "launcher/harness/harness.hpp"

namespace velmar::harness {

void register_dovi_ctls(CtlRegistry& registry);

}  // namespace velmar::harness
