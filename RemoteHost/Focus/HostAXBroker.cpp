/*
 * Lets one job at a time through a lane marked by busy_. A submitted call becomes a Pending, which
 * polls until it gets the lane or its wait runs out; on admission its budget starts, a deadline
 * timer is set and the job is posted. The job, the timer and the caller's ticket all answer
 * through Pending::finish, where the first one wins. The lane is freed when the job returns, not
 * when its caller is answered, so an overrunning job holds up the calls behind it.
 */
#include "RemoteHost/Focus/HostAXBroker.hpp"

#include <algorithm>

#include "Foundation/Clock.hpp"
#include "Foundation/SerialQueue.hpp"

namespace morlane {

namespace {
constexpr double kMinimumCallTime = 0.005;
constexpr double kLongestCallTime = 0.12;
constexpr auto kLanePoll = std::chrono::milliseconds(10);

std::chrono::nanoseconds seconds(double s) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(s));
}
}  // namespace

HostAXBudget::HostAXBudget(double total, std::function<double()> clock)
    : deadline_(clock() + total), clock_(std::move(clock)) {}

std::optional<float> HostAXBudget::nextCallTimeout() const {
    if (isCancelled()) return std::nullopt;
    const double left = deadline_ - clock_();
    // The negated comparison also turns a NaN remainder into no time-out. With 3 s left the result
    // is 0.12, with 50 ms left 0.05, with 4 ms left none.
    if (!(left > kMinimumCallTime)) return std::nullopt;
    const double now = deadline_ - clock_();
    // The second clock reading can be later than the tested one, so the lower bound keeps the
    // result from going negative.
    return static_cast<float>(std::clamp(now, 0.0, kLongestCallTime));
}

void HostAXBudget::cancel() {
    MutexLock hold(lock_);
    cancelled_ = true;
}

bool HostAXBudget::isCancelled() const {
    MutexLock hold(lock_);
    return cancelled_;
}

void HostAXWaiter::signal() {
    {
        MutexLock hold(lock_);
        done_ = true;
    }
    cv_.notify_all();
}

void HostAXWaiter::wait() {
    MutexLock hold(lock_);
    // The predicate lets a signal that came before the wait count; the reply may already have run
    // by then.
    cv_.wait(lock_, [this]() MORLANE_NO_THREAD_SAFETY_ANALYSIS { return done_; });
}

std::uint64_t HostAXSessionGeneration::advance() {
    MutexLock hold(lock_);
    return ++value_;
}

std::uint64_t HostAXSessionGeneration::value() const {
    MutexLock hold(lock_);
    return value_;
}

struct HostAXBroker::Pending {
    // The members above the lock are set before the Pending is shared with the ticket or a timer,
    // and are only read afterwards, so they need no guard.
    double budgetSeconds = 0;
    double waitForLane = 0;
    double start = 0;
    std::function<void(HostAXBudget&)> work;
    std::function<void(bool)> deliver;

    Mutex lock;
    bool done MORLANE_GUARDED_BY(lock) = false;
    // Records a cancel that arrives before admission, when there is no budget to cancel yet.
    bool abandoned MORLANE_GUARDED_BY(lock) = false;
    std::shared_ptr<HostAXBudget> budget MORLANE_GUARDED_BY(lock);
    TimerHandle timer MORLANE_GUARDED_BY(lock);

    // Delivers the one reply; later ones are ignored. No lock is held while the reply runs.
    void finish(bool withValue) {
        TimerHandle pendingTimer;
        {
            MutexLock hold(lock);
            if (done) return;
            done = true;
            pendingTimer = timer;
        }
        pendingTimer.cancel();
        deliver(withValue);
    }
    std::shared_ptr<HostAXBudget> currentBudget() {
        MutexLock hold(lock);
        return budget;
    }
    bool isAbandoned() {
        MutexLock hold(lock);
        return abandoned;
    }
};

HostAXBroker::HostAXBroker(Executor& jobs, Executor& timers, std::function<double()> clock)
    : jobs_(jobs), timers_(timers), clock_(std::move(clock)) {}

HostAXBroker& HostAXBroker::shared() {
    // Allocated once and never deleted, so queued jobs and timers can't outlive the broker during
    // process exit.
    static SerialQueue* jobs = new SerialQueue("morlane.ax-broker");
    static SerialQueue* timers = new SerialQueue("morlane.ax-broker.timers");
    static HostAXBroker* broker = new HostAXBroker(*jobs, *timers, [] { return Clock::system().uptimeSeconds(); });
    return *broker;
}

bool HostAXBroker::laneTaken() const {
    MutexLock hold(lock_);
    return busy_;
}

HostAXJobTicket HostAXBroker::submit(double budget, double waitForLane, std::function<void(HostAXBudget&)> work,
                                     std::function<void(bool)> deliver) {
    auto pending = std::make_shared<Pending>();
    pending->work = std::move(work);
    pending->deliver = std::move(deliver);
    if (!std::isfinite(budget) || budget <= 0 || !std::isfinite(waitForLane)) {
        // This reply runs inside submit, on the caller's thread and before the ticket is returned.
        pending->finish(false);
        return {};
    }
    pending->budgetSeconds = budget;
    pending->waitForLane = std::max(waitForLane, 0.0);
    pending->start = clock_();
    // The ticket holds only a weak reference, so keeping it doesn't keep the call alive, and a
    // late cancel finds nothing to do.
    HostAXJobTicket ticket([weak = std::weak_ptr<Pending>(pending)] {
        auto p = weak.lock();
        if (!p) return;
        std::shared_ptr<HostAXBudget> b;
        {
            MutexLock hold(p->lock);
            // Setting abandoned and reading the budget under one lock pairs with admitted, which
            // stores the budget and reads abandoned under the same lock: whichever comes second
            // sees the other, so the cancel isn't lost.
            p->abandoned = true;
            b = p->budget;
        }
        if (b) b->cancel();
        p->finish(false);
    });
    tryAdmit(pending);
    return ticket;
}

void HostAXBroker::tryAdmit(const std::shared_ptr<Pending>& pending) {
    if (pending->isAbandoned()) return;
    bool taken = false;
    {
        MutexLock hold(lock_);
        if (!busy_) {
            busy_ = true;
            taken = true;
        }
    }
    if (taken) {
        admitted(pending);
        return;
    }
    // Checked after the try for the lane, so a wait of 0 still gets one try. With a wait of 0.03 s
    // the tries come at about 0, 10, 20 and 30 ms, and the last failure answers with no value.
    if (pending->start + pending->waitForLane > clock_()) {
        auto handle = timers_.postAfter(kLanePoll, [this, pending] { tryAdmit(pending); });
        MutexLock hold(pending->lock);
        pending->timer = handle;
        return;
    }
    pending->finish(false);
}

void HostAXBroker::admitted(const std::shared_ptr<Pending>& pending) {
    auto budget = std::make_shared<HostAXBudget>(pending->budgetSeconds, clock_);
    {
        MutexLock hold(pending->lock);
        pending->budget = budget;
        // A caller that gave up while the lane was being taken: the job is not called.
        if (pending->abandoned) budget->cancel();
    }
    auto deadline = timers_.postAfter(seconds(pending->budgetSeconds), [pending, budget] {
        budget->cancel();
        pending->finish(false);
    });
    {
        MutexLock hold(pending->lock);
        pending->timer = deadline;
    }
    // Posted even when the budget is already cancelled, because this closure is what frees the
    // lane.
    jobs_.post([this, pending, budget] {
        if (!budget->isCancelled() && budget->remaining() > kMinimumCallTime) pending->work(*budget);
        {
            // Freed before the reply, so a reply that submits another call doesn't find the lane
            // held by its own job.
            MutexLock hold(lock_);
            busy_ = false;
        }
        if (budget->isCancelled()) {
            pending->finish(false);
        } else {
            // The job may return after the deadline but before the timer has run; comparing the
            // times drops the value in that case too. A job that was skipped has stored nothing,
            // so its reply is empty either way.
            pending->finish(budget->deadline() > clock_());
        }
    });
}

}  // namespace morlane
