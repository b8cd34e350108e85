#pragma once
// The launcher's start-up, in its fixed order, then the desktop event loop for the rest of the process.

namespace velmar::app {

// Does not return in normal operation: the process ends from inside the event loop.
int run(int argc, char** argv);

}  // namespace velmar::app
