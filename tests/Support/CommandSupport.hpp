#pragma once

#include <optional>
#include <string>

namespace morlane::testing {

// Runs a shell command: its standard output, and in `status` its exit status (-1 when it did not
// exit normally, or could not start).
std::string runCommand(const std::string& command, int* status = nullptr);

// The standard output of a shell command that exits with status 0; nullopt otherwise.
std::optional<std::string> commandOutput(const std::string& command);

}  // namespace morlane::testing
