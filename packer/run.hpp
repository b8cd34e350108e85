#pragma once
// The whole run: command line, collection, packing, manifest and signature, and the exit status.

#include <cstdio>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace kitpress {

// "Error: {outermost}" then, when there are causes, a blank line, "Caused by:" and one line per cause.
std::string format_error_report(const velmar::Error& error);

// Exit status: 0 done or help, 1 run failure (report printed), 2 command line refused.
int run(int argc, char** argv, std::FILE* out = stdout, std::FILE* err = stderr);

}  // namespace kitpress
