#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "Foundation/Executor.hpp"

namespace morlane {

// A named serial dispatch queue: one worker thread (named after the label, cut to the
// 15 characters a Linux thread name holds), tasks run in FIFO order. Timers of postAfter
// join the FIFO when they fall due. A worker that has had no task for a couple of seconds after
// some work gives the free top of its thread's heap arena back (releaseThisThreadsArenaTop).
class SerialQueue final : public Executor {
public:
    // Where sync() runs its task. `worker`: on the worker thread. `caller`: on the calling
    // thread, still one task at a time and after everything posted before (the worker lends
    // the queue to the caller and takes no task meanwhile). `caller` saves the thread switches
    // of the hand-over and suits queues whose tasks hold nothing tied to one thread.
    enum class SyncMode { worker, caller };

    explicit SerialQueue(std::string label, SyncMode syncMode = SyncMode::worker);
    // Runs what is already queued (timers not yet due are dropped), then stops the worker.
    // Must not be called on the queue.
    ~SerialQueue() override;

    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const;

    void async(Task task) { post(std::move(task)); }
    // Runs the task on the queue and waits for it; runs inline when already on this queue.
    // An exception thrown by the task is rethrown to the caller. See SyncMode.
    void sync(const Task& task);

    void post(Task task) override;
    TimerHandle postAfter(std::chrono::nanoseconds delay, Task task) override;
    // True on the worker thread, and on a thread running one of this queue's sync() tasks in
    // `caller` mode (but not inside another queue's task that such a task runs inline).
    bool isCurrent() const override;

    // The worker thread's name for a label: the label itself when it fits in 15 characters,
    // else its trailing dot-separated components that fit ("morlane.input.post" -> "input.post").
    static std::string threadNameForLabel(std::string_view label);

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace morlane
