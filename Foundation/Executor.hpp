#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

namespace morlane {

// A handle to a task scheduled with postAfter. Dropping the handle does not cancel the task;
// cancel() does, and is safe from any thread and after the task ran.
class TimerHandle {
public:
    TimerHandle() = default;
    explicit TimerHandle(std::shared_ptr<std::atomic<bool>> cancelled) : cancelled_(std::move(cancelled)) {}

    void cancel() {
        if (cancelled_) cancelled_->store(true);
    }
    bool isCancelled() const { return cancelled_ && cancelled_->load(); }
    bool isValid() const { return cancelled_ != nullptr; }

private:
    std::shared_ptr<std::atomic<bool>> cancelled_;
};

// Where work runs: the main actor (the Qt event loop, or ManualExecutor in tests) or a
// serial queue. Tasks posted to one executor run one at a time, in order.
class Executor {
public:
    using Task = std::function<void()>;
    virtual ~Executor() = default;

    virtual void post(Task task) = 0;
    virtual TimerHandle postAfter(std::chrono::nanoseconds delay, Task task) = 0;
    // True when the calling thread is the one this executor runs its tasks on.
    virtual bool isCurrent() const = 0;
};

}  // namespace morlane
