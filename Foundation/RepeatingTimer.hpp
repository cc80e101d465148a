#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "Foundation/Executor.hpp"

namespace morlane {

// A timer that calls `tick` every `interval` on an executor until stopped. Lives on that
// executor: start, stop and the ticks all happen there. A tick may stop its own timer.
class RepeatingTimer : public std::enable_shared_from_this<RepeatingTimer> {
public:
    static std::shared_ptr<RepeatingTimer> start(Executor& executor, std::chrono::nanoseconds interval,
                                                 std::function<void()> tick) {
        auto timer = std::shared_ptr<RepeatingTimer>(new RepeatingTimer(executor, interval, std::move(tick)));
        timer->arm();
        return timer;
    }
    ~RepeatingTimer() { handle_.cancel(); }
    RepeatingTimer(const RepeatingTimer&) = delete;
    RepeatingTimer& operator=(const RepeatingTimer&) = delete;

    void stop() {
        stopped_ = true;
        handle_.cancel();
    }

private:
    RepeatingTimer(Executor& executor, std::chrono::nanoseconds interval, std::function<void()> tick)
        : executor_(executor), interval_(interval), tick_(std::move(tick)) {}

    void arm() {
        handle_ = executor_.postAfter(interval_, [weak = weak_from_this()] {
            auto self = weak.lock();
            if (!self || self->stopped_) return;
            self->arm();
            auto tick = self->tick_;  // the tick may stop and release this timer
            tick();
        });
    }

    Executor& executor_;
    std::chrono::nanoseconds interval_;
    std::function<void()> tick_;
    TimerHandle handle_;
    bool stopped_ = false;
};

}  // namespace morlane
