#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "Foundation/Clock.hpp"
#include "Foundation/Executor.hpp"
#include "RemoteShared/Records/RenewalOffer.hpp"

namespace morlane {

// One renewal cycle of the registration lease: when the next "renew" is due, when the lease
// and the relay credentials end, and how many attempts failed since the last good answer.
// All times are seconds on the renewal scheduler's clock. A plain value.
struct RenewalPlan {
    static constexpr double minimumDelay = 0.25;
    static constexpr double maximumDelay = 3600;

    double nextAttemptAt = 0;
    std::optional<double> leaseEndsAt;
    std::optional<double> credentialsEndAt;
    std::int64_t failures = 0;
    bool attemptOutstanding = false;

    RenewalPlan() = default;
    RenewalPlan(const RenewalOffer& offer, double now);

    // A request goes out now: an unanswered previous one counts as a failure; the retry waits
    // 10 s, then 16 s after four failures and 30 s after five.
    void attemptStarted(double now);
    // The answer could not be used: back off 2, 4, 8, 16, then 30 s.
    void attemptFailed(double now);

    // A renew-after delay clamped to 0.25...3600 s; 3600 s when it is not finite.
    static double clampedDelay(double seconds);
    // `now` plus a positive finite duration, else nothing.
    static std::optional<double> endsAt(double now, const std::optional<double>& seconds);

    bool operator==(const RenewalPlan&) const = default;
};

// The clock of lease renewal and of the route's expiry: seconds since the scheduler's origin,
// and a cancellable wait.
class RenewalScheduler {
public:
    virtual ~RenewalScheduler() = default;
    virtual double now() const = 0;
    // Runs `task` on the main executor after `seconds`; cancelling the handle withdraws it.
    virtual TimerHandle sleep(double seconds, Executor::Task task) = 0;
    // The machine woke from sleep: a wait whose time passed while it slept runs at once, the
    // others keep their deadlines. Called on the main executor by whoever hears of the wake.
    virtual void systemDidWake() = 0;
};

// Renewal on the continuous clock (it keeps counting while the machine sleeps), with its
// timers on the main executor. The executor's timers count only while the machine is awake,
// so each wait keeps its deadline on the continuous clock and is re-armed from it on wake.
// Lives on the main executor.
class SystemRenewalScheduler final : public RenewalScheduler {
public:
    SystemRenewalScheduler(Executor& main, const Clock& clock);
    double now() const override;
    TimerHandle sleep(double seconds, Executor::Task task) override;
    void systemDidWake() override;

private:
    struct Wait {
        std::chrono::nanoseconds due;  // on the continuous clock
        Executor::Task task;
        std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
        bool ran = false;
        TimerHandle timer;
    };
    void arm(const std::shared_ptr<Wait>& wait);

    Executor& main_;
    const Clock& clock_;
    std::chrono::nanoseconds origin_;
    std::vector<std::shared_ptr<Wait>> waits_;
};

}  // namespace morlane
