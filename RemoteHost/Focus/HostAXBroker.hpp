#pragma once

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Foundation/Executor.hpp"
#include "Foundation/Mutex.hpp"

namespace morlane {

// The time budget of one accessibility job. Shared by the broker's deadline timer, a caller
// that gives up and the running job; safe from any thread.
class HostAXBudget {
public:
    // deadline = clock() + total.
    HostAXBudget(double total, std::function<double()> clock);

    // The time-out for the next accessibility call: the remaining time, at most 0.12 s; absent
    // once cancelled or with 5 ms or less left. No call may start without one.
    std::optional<float> nextCallTimeout() const;
    void cancel();
    bool isCancelled() const;
    double deadline() const { return deadline_; }
    double now() const { return clock_(); }
    double remaining() const { return deadline_ - clock_(); }

private:
    double deadline_;
    std::function<double()> clock_;
    mutable Mutex lock_;
    bool cancelled_ MORLANE_GUARDED_BY(lock_) = false;
};

// A handle on one submitted job: cancel() answers the caller with no value at once and
// cancels the job's budget. Safe from any thread, also after the reply.
class HostAXJobTicket {
public:
    HostAXJobTicket() = default;
    explicit HostAXJobTicket(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
    void cancel() const {
        if (cancel_) cancel_();
    }

private:
    std::function<void()> cancel_;
};

// Runs accessibility work on other applications on one serial lane: at most one job at a
// time, each with a time budget, its caller answered exactly once by the budget's deadline at
// the latest. Jobs run on `jobs` (a serial queue of their own); the lane wait and the deadline
// timers run on `timers`. `run` may be called from any thread; replies arrive on either queue.
class HostAXBroker {
public:
    HostAXBroker(Executor& jobs, Executor& timers, std::function<double()> clock);

    // The process-wide broker: its own job queue and timer queue, uptime clock.
    static HostAXBroker& shared();

    template <typename T>
    using Job = std::function<std::optional<T>(HostAXBudget&)>;
    template <typename T>
    using Reply = std::function<void(std::optional<T>)>;

    // Waits up to `waitForLane` seconds for the lane (polling every 10 ms), then runs `job` with
    // a budget of `budget` seconds counted from admission. `reply` receives the job's value, or
    // no value when the arguments are invalid, the lane stayed taken, the deadline came first or
    // the ticket was cancelled. A late job keeps the lane until it returns; its value is dropped.
    template <typename T>
    HostAXJobTicket run(double budget, double waitForLane, Job<T> job, Reply<T> reply);

    // Calls run and blocks the calling thread until the reply. Never on either broker queue.
    template <typename T>
    std::optional<T> runAndWait(double budget, double waitForLane, Job<T> job);

    bool laneTaken() const;

private:
    struct Pending;  // one call: its admission state and the reply delivered once

    // Admission and the type-erased steps. `work` runs the job and stores its value in the
    // caller's closure; `deliver(true)` sends that value, `deliver(false)` sends no value.
    HostAXJobTicket submit(double budget, double waitForLane, std::function<void(HostAXBudget&)> work,
                           std::function<void(bool)> deliver);
    void tryAdmit(const std::shared_ptr<Pending>& pending);
    void admitted(const std::shared_ptr<Pending>& pending);

    Executor& jobs_;
    Executor& timers_;
    std::function<double()> clock_;
    mutable Mutex lock_;
    bool busy_ MORLANE_GUARDED_BY(lock_) = false;
};

template <typename T>
HostAXJobTicket HostAXBroker::run(double budget, double waitForLane, Job<T> job, Reply<T> reply) {
    auto value = std::make_shared<std::optional<T>>();
    return submit(
        budget, waitForLane, [job = std::move(job), value](HostAXBudget& b) { *value = job(b); },
        [reply = std::move(reply), value](bool withValue) {
            reply(withValue ? std::move(*value) : std::nullopt);
        });
}

// Blocks on a condition until the reply (defined in the .cpp for the waiting part).
class HostAXWaiter {
public:
    void signal();
    void wait();

private:
    Mutex lock_;
    bool done_ MORLANE_GUARDED_BY(lock_) = false;
    std::condition_variable_any cv_;
};

template <typename T>
std::optional<T> HostAXBroker::runAndWait(double budget, double waitForLane, Job<T> job) {
    auto waiter = std::make_shared<HostAXWaiter>();
    auto result = std::make_shared<std::optional<T>>();
    run<T>(budget, waitForLane, std::move(job), [waiter, result](std::optional<T> v) {
        *result = std::move(v);
        waiter->signal();
    });
    waiter->wait();
    return std::move(*result);
}

// The host model's session counter: a job that must not act for an older session compares
// the value it captured with the current one. Any thread.
class HostAXSessionGeneration {
public:
    std::uint64_t advance();
    std::uint64_t value() const;

private:
    mutable Mutex lock_;
    std::uint64_t value_ MORLANE_GUARDED_BY(lock_) = 0;
};

}  // namespace morlane
