#pragma once
// The launcher's view of its environment variables. Once threads run, the process environment is
// only read: a setenv while another thread calls getenv can crash in the C library. Values the
// launcher sets later (the settings' exports) live in one guarded table that every reader consults
// before the real environment, and that goes into the environment of every process it starts.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmar::platform {

// The table's value of name when it holds one, else the process environment's.
std::optional<std::string> env_value(std::string_view name);

// Sets name for the launcher and the processes it starts from now on.
void env_set(std::string_view name, std::string value);

// The environment of a process started now: the process environment with the table's values over it,
// as "NAME=value" texts.
std::vector<std::string> child_environment();

namespace detail {
// Tests only: empty the table.
void clear_env_table();
}  // namespace detail

}  // namespace velmar::platform
