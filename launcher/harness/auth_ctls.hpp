#pragma once
// The harness's control lines of the sign-in area: the boot restore, the credential store and the session.

#include "launcher/harness/harness.hpp"

namespace velmar::harness {

void register_auth_ctls(CtlRegistry& registry);

}  // namespace velmar::harness
