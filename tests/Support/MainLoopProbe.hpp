#pragma once

// The main loop's longest turn, as the hang watchdog sees it: a precise timer asks the loop for
// a tick every few milliseconds, and a turn is the time between two ticks beyond that interval
// (the loop was busy, or waiting inside a handler). Runs while it lives; the loop must run, and
// what the probe measures must run inside it (posted to it, or from its timers).
//
// On a busy machine a turn also grows by time no code of ours causes: the loop's own wait for
// its next event ends late (a late timer interrupt, a virtual processor the host lent elsewhere),
// or the thread stands ready for a processor. So where the loop waits through GLib (Qt's usual
// event dispatcher on Linux) the probe times the loop's own poll and counts only the rest: the
// time spent in the loop's handlers, less the time the kernel counts as waiting for a processor
// (the second figure of /proc/thread-self/schedstat). A handler that waits on another process
// shows in full; the machine's load does not. With another dispatcher a turn is the clock's
// alone, less the waits for a processor.

#include <QAbstractEventDispatcher>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QObject>
#include <QTimer>

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

namespace morlane::testing {

// The calling thread's time spent ready to run but waiting for a processor, in nanoseconds;
// nothing where the kernel does not count it.
inline std::optional<std::uint64_t> threadRunQueueWaitNs() {
    std::FILE* file = std::fopen("/proc/thread-self/schedstat", "r");
    if (file == nullptr) return std::nullopt;
    unsigned long long running = 0, waiting = 0;
    const bool read = std::fscanf(file, "%llu %llu", &running, &waiting) == 2;
    std::fclose(file);
    if (!read) return std::nullopt;
    return waiting;
}

// The main loop's own waits for events, timed: GLib's poll function of the main thread's context
// is wrapped (looked up at run time in the GLib that Qt loaded, so tests need no GLib headers).
class LoopWaitClock {
public:
    struct Totals {
        std::int64_t waitedNs = 0;  // inside the loop's poll
        std::int64_t readyNs = 0;   // of that, ready for a processor
    };

    // The clock of this thread's loop, or null when the loop does not wait through GLib.
    static LoopWaitClock* forThisThread() {
        static LoopWaitClock* clock = install();
        return clock;
    }
    Totals totals() const { return totals_; }

private:
    struct PollFd {
        int fd;
        unsigned short events;
        unsigned short revents;
    };
    using PollFunction = int (*)(PollFd*, unsigned int, int);

    static LoopWaitClock* install() {
        auto* dispatcher = QAbstractEventDispatcher::instance();
        if (dispatcher == nullptr || !dispatcher->inherits("QEventDispatcherGlib")) return nullptr;
        using Context = void;
        auto ref = reinterpret_cast<Context* (*)()>(dlsym(RTLD_DEFAULT, "g_main_context_ref_thread_default"));
        auto get = reinterpret_cast<PollFunction (*)(Context*)>(dlsym(RTLD_DEFAULT, "g_main_context_get_poll_func"));
        auto set = reinterpret_cast<void (*)(Context*, PollFunction)>(dlsym(RTLD_DEFAULT, "g_main_context_set_poll_func"));
        if (ref == nullptr || get == nullptr || set == nullptr) return nullptr;
        Context* context = ref();  // kept for the process's life, as the wrapper is
        static LoopWaitClock clock;
        clock.previous_ = get(context);
        if (clock.previous_ == nullptr) return nullptr;
        set(context, &timedPoll);
        return &clock;
    }

    static int timedPoll(PollFd* fds, unsigned int count, int timeoutMs) {
        LoopWaitClock& clock = *forThisThread();
        QElapsedTimer waited;
        waited.start();
        const auto readyBefore = threadRunQueueWaitNs();
        const int result = clock.previous_(fds, count, timeoutMs);
        const auto readyAfter = threadRunQueueWaitNs();
        clock.totals_.waitedNs += waited.nsecsElapsed();
        if (readyBefore && readyAfter) clock.totals_.readyNs += static_cast<std::int64_t>(*readyAfter - *readyBefore);
        return result;
    }

    PollFunction previous_ = nullptr;
    Totals totals_;
};

class MainLoopProbe {
public:
    explicit MainLoopProbe(std::chrono::milliseconds interval = std::chrono::milliseconds(5))
        : interval_(interval), loopWaits_(LoopWaitClock::forThisThread()) {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(static_cast<int>(interval.count()));
        QObject::connect(&timer_, &QTimer::timeout, [this] { tick(); });
        timer_.start();
    }

    // The longest turn so far in milliseconds: the loop's own work and waits in its handlers.
    double longestMs() const { return longest_; }
    // The longest gap between two ticks by the clock alone, for the failure's reader.
    double longestByClockMs() const { return longestByClock_; }
    // The loop stopped running for the test's own steps (between two runs of it): the time until
    // its next tick is no turn.
    void resume() { clock_.invalidate(); }

private:
    void tick() {
        const auto ready = threadRunQueueWaitNs();
        const auto loop = loopWaits_ ? loopWaits_->totals() : LoopWaitClock::Totals{};
        if (clock_.isValid()) {
            const double gap = static_cast<double>(clock_.nsecsElapsed()) / 1e6;
            const double readyMs = (ready && ready_) ? static_cast<double>(*ready - *ready_) / 1e6 : 0.0;
            double turn = gap - static_cast<double>(interval_.count()) - readyMs;
            if (loopWaits_) {
                // Time in the loop's poll is no turn, and the waits for a processor inside it are
                // already in it.
                const double waited = static_cast<double>(loop.waitedNs - loop_.waitedNs) / 1e6;
                const double readyInWait = static_cast<double>(loop.readyNs - loop_.readyNs) / 1e6;
                turn = gap - waited - std::max(0.0, readyMs - readyInWait);
            }
            longestByClock_ = std::max(longestByClock_, gap - static_cast<double>(interval_.count()));
            longest_ = std::max(longest_, turn);
        }
        ready_ = ready;
        loop_ = loop;
        clock_.restart();
    }

    std::chrono::milliseconds interval_;
    LoopWaitClock* loopWaits_;
    QTimer timer_;
    QElapsedTimer clock_;
    std::optional<std::uint64_t> ready_;
    LoopWaitClock::Totals loop_;
    double longest_ = 0;
    double longestByClock_ = 0;
};

// Runs the main loop (a real one, with its timers) until `done` holds or `limit` has passed;
// whether it held.
inline bool runMainLoopUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    if (done()) return true;
    QEventLoop loop;
    QTimer check;
    QElapsedTimer clock;
    clock.start();
    bool held = false;
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        held = done();
        if (held || clock.elapsed() >= limit.count()) loop.quit();
    });
    check.start(5);
    loop.exec();
    return held;
}

}  // namespace morlane::testing
