#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "Foundation/Executor.hpp"

namespace morlane {

// A named serial dispatch queue: one worker thread (named after the label, cut to the
// 15 characters a Linux thread name holds), tasks run in FIFO order. Timers of postAfter
// join the FIFO when they fall due.
class SerialQueue final : public Executor {
public:
    explicit SerialQueue(std::string label);
    // Runs what is already queued (timers not yet due are dropped), then stops the worker.
    // Must not be called on the queue.
    ~SerialQueue() override;

    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const;

    void async(Task task) { post(std::move(task)); }
    // Runs the task on the queue and waits for it; runs inline when already on this queue.
    // An exception thrown by the task is rethrown to the caller.
    void sync(const Task& task);

    void post(Task task) override;
    TimerHandle postAfter(std::chrono::nanoseconds delay, Task task) override;
    bool isCurrent() const override;

    // The worker thread's name for a label: the label itself when it fits in 15 characters,
    // else its trailing dot-separated components that fit ("morlane.input.post" -> "input.post").
    static std::string threadNameForLabel(std::string_view label);

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace morlane
