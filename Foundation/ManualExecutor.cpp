/*
 * Queues tasks in a map sorted by due time and posting order, and runs them on the thread that
 * calls runUntilIdle, advance or runNextTimer. Entries leave one at a time through takeDue and run
 * through runEntry, with the mutex released while a task runs, so a task may post more work.
 */
#include "Foundation/ManualExecutor.hpp"

#include <algorithm>
#include <utility>

namespace morlane {

ManualExecutor::ManualExecutor() : ManualExecutor(std::make_shared<ManualClock>()) {}

ManualExecutor::ManualExecutor(std::shared_ptr<ManualClock> clock)
    : clock_(std::move(clock)), owner_(std::this_thread::get_id()) {}

void ManualExecutor::enqueue(std::chrono::nanoseconds delay, Task task,
                             std::shared_ptr<std::atomic<bool>> cancelled) {
    std::lock_guard lock(mutex_);
    // A negative delay counts as zero. The order number keeps keys unique: two tasks due at 5 ms
    // get (5 ms, 0) and (5 ms, 1) and run in that order.
    const auto due = clock_->uptime() + std::max(delay, std::chrono::nanoseconds::zero());
    queue_.emplace(Key{due, nextOrder_++}, Entry{std::move(task), std::move(cancelled)});
}

void ManualExecutor::moveClockTo(std::chrono::nanoseconds time) {
    std::lock_guard lock(mutex_);
    const auto current = clock_->uptime();
    // Only forward: a task may already have moved the clock past this time, for example by a
    // nested advance.
    if (time > current) clock_->advance(time - current);
}

std::chrono::nanoseconds ManualExecutor::now() const {
    std::lock_guard lock(mutex_);
    return clock_->uptime();
}

void ManualExecutor::post(Task task) {
    enqueue(std::chrono::nanoseconds::zero(), std::move(task), nullptr);
}

TimerHandle ManualExecutor::postAfter(std::chrono::nanoseconds delay, Task task) {
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    enqueue(delay, std::move(task), cancelled);
    return TimerHandle(cancelled);
}

bool ManualExecutor::isCurrent() const {
    const auto self = std::this_thread::get_id();
    // owner_ never changes after construction, so it needs no lock; runner_ does.
    if (self == owner_) return true;
    std::lock_guard lock(mutex_);
    return running_ > 0 && self == runner_;
}

std::optional<std::pair<std::chrono::nanoseconds, ManualExecutor::Entry>>
ManualExecutor::takeDue(std::chrono::nanoseconds limit) {
    std::lock_guard lock(mutex_);
    while (!queue_.empty()) {
        auto it = queue_.begin();
        const auto due = std::get<0>(it->first);
        // Tested before the limit, so cancelled entries at the front are dropped even when they
        // are not yet due.
        if (it->second.cancelled && it->second.cancelled->load()) {
            queue_.erase(it);
            continue;
        }
        if (due > limit) return std::nullopt;
        auto entry = std::move(it->second);
        queue_.erase(it);
        return std::make_pair(due, std::move(entry));
    }
    return std::nullopt;
}

void ManualExecutor::runEntry(Entry& entry) {
    // A timer cancelled after it was taken but before it ran still must not run.
    if (entry.cancelled && entry.cancelled->load()) return;
    // Restores the outer runner when a task runs the executor again, and does so even if the task
    // throws.
    struct Running {
        ManualExecutor& self;
        std::thread::id previous;
        explicit Running(ManualExecutor& s) : self(s) {
            std::lock_guard lock(self.mutex_);
            previous = self.runner_;
            self.runner_ = std::this_thread::get_id();
            ++self.running_;
        }
        ~Running() {
            std::lock_guard lock(self.mutex_);
            --self.running_;
            self.runner_ = previous;
        }
    } running(*this);
    entry.task();
}

std::size_t ManualExecutor::runUntilIdle() {
    std::size_t ran = 0;
    while (auto next = takeDue(now())) {
        runEntry(next->second);
        ++ran;
    }
    return ran;
}

std::size_t ManualExecutor::advance(std::chrono::nanoseconds d) {
    // The target is fixed before any task runs. From 0, advance(10 ms) runs a timer at 4 ms and
    // one it posts for 8 ms, but leaves one due at 11 ms.
    const auto target = now() + std::max(d, std::chrono::nanoseconds::zero());
    std::size_t ran = 0;
    while (auto next = takeDue(target)) {
        // The clock moves first, so the task sees its own due time and its new delays count from
        // there.
        moveClockTo(next->first);
        runEntry(next->second);
        ++ran;
    }
    moveClockTo(target);
    return ran;
}

bool ManualExecutor::runNextTimer() {
    const auto wait = nextDueIn();
    if (!wait) return false;
    if (*wait > std::chrono::nanoseconds::zero()) moveClockTo(now() + *wait);
    runUntilIdle();
    return true;
}

std::size_t ManualExecutor::pendingCount() const {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (const auto& [key, entry] : queue_) {
        if (!entry.cancelled || !entry.cancelled->load()) ++count;
    }
    return count;
}

std::optional<std::chrono::nanoseconds> ManualExecutor::nextDueIn() const {
    std::lock_guard lock(mutex_);
    for (const auto& [key, entry] : queue_) {
        if (entry.cancelled && entry.cancelled->load()) continue;
        const auto due = std::get<0>(key);
        return std::max(due - clock_->uptime(), std::chrono::nanoseconds::zero());
    }
    return std::nullopt;
}

}  // namespace morlane
