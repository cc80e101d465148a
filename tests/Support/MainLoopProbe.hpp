#pragma once

// The main loop's longest turn, as the hang watchdog sees it: a precise timer asks the loop for
// a tick every few milliseconds, and a turn is the time between two ticks beyond that interval
// (the loop was busy, or waiting inside a handler). Runs while it lives; the loop must run, and
// what the probe measures must run inside it (posted to it, or from its timers).

#include <QElapsedTimer>
#include <QEventLoop>
#include <QObject>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>

namespace morlane::testing {

class MainLoopProbe {
public:
    explicit MainLoopProbe(std::chrono::milliseconds interval = std::chrono::milliseconds(5)) : interval_(interval) {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(static_cast<int>(interval.count()));
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            if (clock_.isValid()) longest_ = std::max(longest_, clock_.nsecsElapsed() / 1'000'000.0 - interval_.count());
            clock_.restart();
        });
        timer_.start();
    }

    // The longest turn so far in milliseconds.
    double longestMs() const { return longest_; }
    // The loop stopped running for the test's own steps (between two runs of it): the time until
    // its next tick is no turn.
    void resume() { clock_.invalidate(); }

private:
    std::chrono::milliseconds interval_;
    QTimer timer_;
    QElapsedTimer clock_;
    double longest_ = 0;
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
