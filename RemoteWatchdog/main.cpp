// The watchdog helper: run by the user's service manager, it watches the host through its files,
// ends a hung host and relaunches one that ended unexpectedly. One thread, one poll loop.

#include <cerrno>
#include <cmath>
#include <csignal>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Foundation/Clock.hpp"
#include "RemoteWatchdog/Helper/PowerOffWatch.hpp"
#include "RemoteWatchdog/Helper/Supervisor.hpp"
#include "RemoteWatchdog/Shared/WatchdogRecords.hpp"

using namespace morlane;
using namespace morlane::watchdog;

namespace {

constexpr char kIdleLine[] = "MorlaneWatchdog: not part of an installed Morlane; idling.\n";

// Pending SIGCHLDs merge into one, so a single signal can stand for several ended children.
// WNOHANG ends the loop when the remaining ones still run.
void reapChildren() {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

// Handles the signals read from the signalfd: SIGTERM ends the process with status 0.
void drainSignals(int signalFd) {
    signalfd_siginfo info{};
    // Reads until the queue is empty; this ends only because the signalfd is non-blocking.
    while (::read(signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if (info.ssi_signo == SIGTERM) ::_exit(0);
        if (info.ssi_signo == SIGCHLD) reapChildren();
    }
}

void arm(int timerFd, double seconds) {
    // Written as a negation so that NaN counts as zero too, like a deadline already past.
    if (!(seconds > 0)) seconds = 0;
    itimerspec due{};
    const double whole = std::floor(seconds);
    due.it_value.tv_sec = static_cast<time_t>(whole);
    due.it_value.tv_nsec = static_cast<long>((seconds - whole) * 1e9);
    // An all-zero value would disarm the timer, so "now" becomes one nanosecond. A wait of 2.25
    // gives 2 s and 250000000 ns and fires once.
    if (due.it_value.tv_sec == 0 && due.it_value.tv_nsec == 0) due.it_value.tv_nsec = 1;
    ::timerfd_settime(timerFd, 0, &due, nullptr);
}

}  // namespace

int main(int, char** argv) {
    // The signals must be blocked before the signalfd is made; otherwise their default action
    // runs, and SIGTERM would kill the process instead of ending it with status 0.
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGCHLD);
    ::sigprocmask(SIG_BLOCK, &mask, nullptr);
    const int signalFd = ::signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC);
    if (signalFd < 0) return 1;

    const std::string executable = process::executablePath(::getpid()).value_or(argv[0] ? argv[0] : "");
    auto supervisor = Supervisor::make(executable, Clock::system());
    // Without a supervisor the process stays alive and waits with no timeout until SIGTERM.
    if (!supervisor) {
        [[maybe_unused]] auto written = ::write(STDERR_FILENO, kIdleLine, sizeof kIdleLine - 1);
        pollfd idle{signalFd, POLLIN, 0};
        for (;;) {
            if (::poll(&idle, 1, -1) > 0) drainSignals(signalFd);
        }
    }

    // The tick clock is monotonic, like the heartbeat it is compared with.
    const int timerFd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (timerFd < 0) return 1;
    PowerOffWatch powerOff;
    int hostFd = -1;
    // Changes together with hostFd: 0 means no process is being watched.
    pid_t watched = 0;
    const Clock& clock = Clock::system();
    double nextTickAt = uptimeSeconds(clock);
    arm(timerFd, 0);
    for (;;) {
        // A negative descriptor is skipped by poll.
        pollfd fds[4] = {{signalFd, POLLIN, 0}, {timerFd, POLLIN, 0}, {hostFd, POLLIN, 0},
                         {powerOff.fd(), powerOff.events(), 0}};
        const int ready = ::poll(fds, 4, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return 1;
        }
        if (fds[0].revents != 0) drainSignals(signalFd);
        // Comes before the tick, so a host that ends during shutdown is judged with the flag
        // already set.
        if (fds[3].revents != 0 && powerOff.process()) supervisor->setShuttingDown();
        bool hostEnded = false;
        if (fds[1].revents != 0) {
            std::uint64_t expirations = 0;
            // Clears the expiry; an unread timer would keep poll returning at once.
            [[maybe_unused]] auto n = ::read(timerFd, &expirations, sizeof expirations);
        }
        if (hostFd >= 0 && fds[2].revents != 0) {
            // The watched host ended: judge it now rather than at the next tick.
            ::close(hostFd);
            // A pidfd stays readable after its process ended, so keeping it would make the loop
            // spin.
            hostFd = -1;
            watched = 0;
            hostEnded = true;
        }
        supervisor->runDueRelaunch();
        if (hostEnded || uptimeSeconds(clock) >= nextTickAt) {
            const auto result = supervisor->tick();
            if (result.exitForUpdate) ::_exit(0);
            if (result.watch != watched) {
                if (hostFd >= 0) ::close(hostFd);
                hostFd = result.watch > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, result.watch, 0)) : -1;
                // If the pidfd could not be opened, watched stays 0 and the next tick tries again.
                watched = hostFd >= 0 ? result.watch : 0;
            }
            nextTickAt = uptimeSeconds(clock) + result.nextTickAfter;
        }
        // Sleeps until the earlier of the two: with a tick due at 100, a relaunch step at 97.5 and
        // the clock at 97, the timer gets 0.5.
        double wakeAt = nextTickAt;
        if (auto step = supervisor->nextRelaunchStep(); step && *step < wakeAt) wakeAt = *step;
        arm(timerFd, wakeAt - uptimeSeconds(clock));
    }
}
