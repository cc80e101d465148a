#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>

#include "Foundation/Clock.hpp"
#include "Foundation/Executor.hpp"

namespace morlane {

// A single-threaded executor for tests, driven by a virtual clock. Nothing runs until the
// test calls runUntilIdle() or advance(); nothing ever sleeps. Posting is safe from any
// thread (work on a serial queue may hop back here); running happens on the caller's thread.
class ManualExecutor final : public Executor {
public:
    ManualExecutor();
    explicit ManualExecutor(std::shared_ptr<ManualClock> clock);

    void post(Task task) override;
    TimerHandle postAfter(std::chrono::nanoseconds delay, Task task) override;
    // True while a task of this executor is running, or on the thread that created it.
    bool isCurrent() const override;

    // Runs every task that is due now, including tasks they post for now. Returns how many ran.
    std::size_t runUntilIdle();
    // Moves virtual time forward by d, running each timer at its due time in time order
    // (ties in posting order). Returns how many tasks ran.
    std::size_t advance(std::chrono::nanoseconds d);
    // Advances to the next pending timer and runs what is due then; false when none is pending.
    bool runNextTimer();

    // Tasks waiting to run (cancelled timers are not counted).
    std::size_t pendingCount() const;
    // Virtual time until the next pending task is due (zero when one is due now).
    std::optional<std::chrono::nanoseconds> nextDueIn() const;
    // The virtual uptime (safe from any thread while the executor moves the clock).
    std::chrono::nanoseconds now() const;
    ManualClock& clock() { return *clock_; }
    std::shared_ptr<ManualClock> sharedClock() const { return clock_; }

private:
    struct Entry {
        Task task;
        std::shared_ptr<std::atomic<bool>> cancelled;
    };
    using Key = std::tuple<std::chrono::nanoseconds, std::uint64_t>;

    void enqueue(std::chrono::nanoseconds delay, Task task, std::shared_ptr<std::atomic<bool>> cancelled);
    void moveClockTo(std::chrono::nanoseconds time);
    // Removes and returns the first live entry due at or before `limit`.
    std::optional<std::pair<std::chrono::nanoseconds, Entry>> takeDue(std::chrono::nanoseconds limit);
    void runEntry(Entry& entry);

    std::shared_ptr<ManualClock> clock_;
    mutable std::mutex mutex_;
    std::map<Key, Entry> queue_;
    std::uint64_t nextOrder_ = 0;
    std::size_t running_ = 0;
    std::thread::id runner_;
    std::thread::id owner_;
};

}  // namespace morlane
