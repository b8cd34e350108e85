#pragma once
// The standard streams of this process and of the programs it starts.

namespace velmar::platform {

// Before anything else: standard input, output and error are open (on /dev/null where they were closed,
// so that no file the program opens later takes their numbers and gets what is meant for them), and
// SIGPIPE is ignored, so that a reader of the program's output that went away ends nothing: the write
// fails instead.
void prepare_standard_streams();

// The descriptor that the programs the launcher starts get as their standard error, where number 2 is
// no longer the one the launcher was given (its writer took it over); -1: number 2 itself.
void set_standard_error_for_children(int fd);
int standard_error_for_children();

}  // namespace velmar::platform
