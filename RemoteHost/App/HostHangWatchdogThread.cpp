/*
 * Runs a detached loop that sleeps, takes one pass and acts on its answer. A pass posts a probe to
 * the main executor and notes the time; the main thread clears that time when it runs the probe. A
 * later pass that still finds the time set compares its age with the limit from the flags. The
 * lock guards the probe time, flags and start and stop marks, which the loop shares with other
 * threads.
 */
#include "RemoteHost/App/HostHangWatchdogThread.hpp"

#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <thread>
#include <unistd.h>

#include "Foundation/Log.hpp"
#include "RemoteWatchdog/Shared/WatchdogRecords.hpp"

namespace morlane {

namespace {

const Log& log() {
    static const Log instance("watchdog");
    return instance;
}

constexpr double kQuickLimit = 4;
constexpr double kSlowLimit = 12;
// After a handler that did not end the process, before the next pass.
constexpr double kRetryPause = 1.0;

void sleepFor(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

}  // namespace

HostHangWatchdogThread::HostHangWatchdogThread(Executor& main, std::chrono::nanoseconds interval,
                                               std::function<bool(double)> onHang, Hooks hooks)
    : main_(main), interval_(interval), onHang_(std::move(onHang)), hooks_(std::move(hooks)) {
    if (!hooks_.sleep) hooks_.sleep = sleepFor;
    if (!hooks_.traced) hooks_.traced = [] { return watchdog::process::isTraced(::getpid()); };
}

bool HostHangWatchdogThread::disabledByEnvironment() {
    const char* value = std::getenv("MORLANE_DISABLE_HANG_WATCHDOG");
    return value != nullptr && std::strcmp(value, "1") == 0;
}

// A display change stretches the short limit, since the main thread may be slow then: with the
// curtain up, 4 s becomes 12 s. Recovery alone gives 12 s either way, and with none of the three
// flags set nothing is armed.
std::optional<double> HostHangWatchdogThread::limit(const Flags& f) {
    if (f.displayChanging) {
        if (f.curtainUp || f.recoveryEnabled || f.bigTextEngaged) return kSlowLimit;
        return std::nullopt;
    }
    if (f.curtainUp || f.bigTextEngaged) return kQuickLimit;
    if (f.recoveryEnabled) return kSlowLimit;
    return std::nullopt;
}

void HostHangWatchdogThread::setFlags(const Flags& flags) {
    MutexLock hold(lock_);
    flags_ = flags;
}

bool HostHangWatchdogThread::started() const {
    MutexLock hold(lock_);
    return started_;
}

void HostHangWatchdogThread::stop() {
    MutexLock hold(lock_);
    stopped_ = true;
}

void HostHangWatchdogThread::start() {
    MutexLock hold(lock_);
    if (started_ || disabledByEnvironment()) return;
    started_ = true;
    // The thread gets a weak pointer and copies of what it needs to sleep, so it does not keep the
    // object alive. The object must already be owned by a shared_ptr; otherwise the weak pointer
    // is empty and the loop ends after its first sleep.
    std::thread(run, weak_from_this(), interval_, hooks_.sleep).detach();
}

void HostHangWatchdogThread::run(std::weak_ptr<HostHangWatchdogThread> weak, std::chrono::nanoseconds interval,
                                 std::function<void(double)> sleep) {
    // The kernel keeps 15 characters of a thread name.
    pthread_setname_np(pthread_self(), "morlane-hang");
    const double seconds = std::chrono::duration<double>(interval).count();
    for (;;) {
        sleep(seconds);
        Next next;
        {
            // The strong reference lasts for one pass only, so the owner can let go while the
            // thread sleeps.
            const auto self = weak.lock();
            if (!self) return;  // its owner is gone
            next = self->pass();
        }
        if (next == Next::finish) return;
        if (next == Next::pauseThenAgain) sleep(kRetryPause);
    }
}

HostHangWatchdogThread::Next HostHangWatchdogThread::pass() {
    const double now = hooks_.clock->uptimeSeconds();
    std::optional<double> armed;
    double since = 0;
    {
        MutexLock hold(lock_);
        if (stopped_) return Next::finish;
        if (!pendingSince_) {
            pendingSince_ = now;
            // Posted under the lock, so no probe follows once `stop()` has returned. The weak
            // pointer lets a probe run late, after the object is gone.
            main_.post([weak = weak_from_this()] {
                if (const auto self = weak.lock()) {
                    MutexLock answered(self->lock_);
                    self->pendingSince_.reset();
                }
            });
            return Next::again;
        }
        armed = limit(flags_);
        since = *pendingSince_;
    }
    if (!armed) return Next::again;  // the probe stays outstanding
    const double stall = since > now ? 0 : now - since;
    // With a 4 s limit and a probe posted at 100, a pass at 103.9 goes on waiting and one at 104
    // counts as a hang.
    if (stall < *armed) return Next::again;
    if (hooks_.traced()) return Next::again;
    {
        // Stopped meanwhile: the process is ending in order.
        MutexLock hold(lock_);
        if (stopped_) return Next::finish;
    }
    log().fault("Main thread stalled for {} s; ending the host for recovery", {pub(std::to_string(stall))});
    // Called without the lock held, so the handler does not block `setFlags` or `stop`. After
    // false the same probe is judged again, unless the main thread has answered by then.
    return onHang_(stall) ? Next::finish : Next::pauseThenAgain;
}

}  // namespace morlane
