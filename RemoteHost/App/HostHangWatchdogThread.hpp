#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "Foundation/Clock.hpp"
#include "Foundation/Executor.hpp"
#include "Foundation/Mutex.hpp"
#include "RemoteHost/Model/HostModelServices.hpp"

namespace morlane {

// What the hang watchdog's loop reads and how it waits; tests substitute all three.
struct HostHangWatchdogHooks {
    const Clock* clock = &Clock::system();
    std::function<void(double seconds)> sleep;  // none: the thread sleeps
    std::function<bool()> traced;               // none: TracerPid of this process
};

// Notices from a thread of its own ("morlane-hang") that the main loop stopped answering, and then
// calls the hang handler, which ends the process for the watchdog helper to relaunch. A probe is a
// call queued to the main loop; while one is outstanding for longer than the limit the flags give,
// the main thread counts as hung. A traced process (under a debugger) is never ended, and
// MORLANE_DISABLE_HANG_WATCHDOG=1 keeps the thread from starting.
class HostHangWatchdogThread final : public HostHangWatchdog,
                                     public std::enable_shared_from_this<HostHangWatchdogThread> {
public:
    using Hooks = HostHangWatchdogHooks;
    // What one pass of the loop asks of the thread next.
    enum class Next { again, pauseThenAgain, finish };

    HostHangWatchdogThread(Executor& main, std::chrono::nanoseconds interval, std::function<bool(double)> onHang,
                           Hooks hooks = {});

    static bool disabledByEnvironment();
    // The stall after which the main thread counts as hung; none: not armed.
    static std::optional<double> limit(const Flags& flags);

    void setFlags(const Flags& flags) override;
    // Starts the thread once; nothing when disabled by the environment.
    void start() override;
    bool started() const;
    // No probe is posted and the handler is not called from the moment this returns (the owner of
    // the main executor calls it before that executor goes); the thread ends at its next pass.
    void stop();

    // One pass of the loop, after its sleep: posts a probe when none is outstanding, else judges
    // the outstanding one and calls the handler when it is overdue.
    Next pass();

private:
    static void run(std::weak_ptr<HostHangWatchdogThread> weak, std::chrono::nanoseconds interval,
                    std::function<void(double)> sleep);

    Executor& main_;
    const std::chrono::nanoseconds interval_;
    const std::function<bool(double)> onHang_;
    Hooks hooks_;
    mutable Mutex lock_;
    std::optional<double> pendingSince_ MORLANE_GUARDED_BY(lock_);
    Flags flags_ MORLANE_GUARDED_BY(lock_){false, true, false, false};
    bool started_ MORLANE_GUARDED_BY(lock_) = false;
    bool stopped_ MORLANE_GUARDED_BY(lock_) = false;
};

}  // namespace morlane
