/*
 * Sends SIGKILL through raw pidfd system calls once the executable path matches.
 */
#include "RemoteWatchdog/Helper/ProcessControl.hpp"

#include <csignal>
#include <sys/syscall.h>
#include <unistd.h>

#include "RemoteWatchdog/Shared/WatchdogRecords.hpp"

namespace morlane::watchdog {

bool killIfRunning(pid_t pid, std::string_view executable) {
    if (pid < 1) return false;
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) return false;
    bool sent = false;
    const auto running = process::executablePath(pid);
    // If the process ended and its pid went to another run of the same program, the paths match
    // but the signal fails, and the result is false.
    if (running && WatchdogFiles::normalized(*running) == WatchdogFiles::normalized(executable))
        sent = ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0;
    ::close(pidfd);
    return sent;
}

}  // namespace morlane::watchdog
