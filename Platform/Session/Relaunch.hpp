#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace morlane {

// Starts `program` with `arguments` once process `pid` has ended, from a helper detached into a
// session of its own (so that it outlives the process that asks, and its terminal). The helper is
// a fixed shell script that is given the pid, the program and the arguments as its own
// arguments and ends in `exec "$0" "$@"`: nothing reaches the script's text, so spaces, quotes
// and `$(...)` pass through unchanged. Its output goes to /dev/null and no other descriptor of the caller is handed on. False when it could not be
// started.
bool relaunchAfterExit(pid_t pid, const std::string& program, const std::vector<std::string>& arguments);

}  // namespace morlane
