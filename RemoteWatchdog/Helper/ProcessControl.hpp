#pragma once

#include <string_view>
#include <sys/types.h>

namespace morlane::watchdog {

// Sends SIGKILL to `pid` only while it still runs `executable` (compared normalized). The
// process is pinned by a pidfd before its executable is checked, and the signal goes through
// that pidfd, so a pid reused by another program in between is never signalled.
// True when the signal was sent.
bool killIfRunning(pid_t pid, std::string_view executable);

}  // namespace morlane::watchdog
