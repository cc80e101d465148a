#pragma once

#include <memory>
#include <string>

#include "Foundation/Executor.hpp"

namespace morlane {

// A named serial dispatch queue: one worker thread (named after the label, cut to the
// 15 characters a Linux thread name holds), tasks run in FIFO order.
class SerialQueue final : public Executor {
public:
    explicit SerialQueue(std::string label);
    // Runs what is already queued, then stops the worker. Must not be called on the queue.
    ~SerialQueue() override;

    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const;

    void async(Task task) { post(std::move(task)); }
    // Runs the task on the queue and waits for it; runs inline when already on this queue.
    void sync(const Task& task);

    void post(Task task) override;
    TimerHandle postAfter(std::chrono::nanoseconds delay, Task task) override;
    bool isCurrent() const override;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace morlane
