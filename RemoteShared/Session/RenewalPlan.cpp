/*
 * Works out when a registration lease is renewed or retried, and runs waits that survive machine
 * sleep. A plan starts from an offer, and each attempt or failure moves its next due time. The
 * scheduler keeps every wait as a deadline on the continuous clock and arms an ordinary timer for
 * what is left, which systemDidWake() recomputes.
 */
#include "RemoteShared/Session/RenewalPlan.hpp"

#include <algorithm>
#include <cmath>

namespace morlane {

double RenewalPlan::clampedDelay(double seconds) {
    // Tested first because std::clamp gives no useful result for NaN.
    if (!std::isfinite(seconds)) return maximumDelay;
    return std::clamp(seconds, minimumDelay, maximumDelay);
}

std::optional<double> RenewalPlan::endsAt(double now, const std::optional<double>& seconds) {
    if (!seconds || !std::isfinite(*seconds) || *seconds <= 0) return std::nullopt;
    return now + *seconds;
}

RenewalPlan::RenewalPlan(const RenewalOffer& offer, double now)
    : nextAttemptAt(now + clampedDelay(offer.renewAfterSeconds)),
      leaseEndsAt(endsAt(now, offer.leaseSeconds)),
      credentialsEndAt(endsAt(now, offer.credentialSeconds)) {}

void RenewalPlan::attemptStarted(double now) {
    if (attemptOutstanding) failures += 1;
    attemptOutstanding = true;
    double wait = 30;
    // With 0 to 3 failures the power of two is at most 8, so 10 s wins; 4 failures give 16 s.
    if (failures < 1) {
        wait = 10;
    } else if (failures <= 4) {
        wait = std::max(std::ldexp(1.0, static_cast<int>(failures)), 10.0);
    }
    nextAttemptAt = now + wait;
}

void RenewalPlan::attemptFailed(double now) {
    attemptOutstanding = false;
    failures += 1;
    // Capping the exponent at 5 keeps the power small: 2 to the 5th is 32, cut to 30.
    const double wait = std::min(std::ldexp(1.0, static_cast<int>(std::min<std::int64_t>(failures, 5))), 30.0);
    nextAttemptAt = now + wait;
}

SystemRenewalScheduler::SystemRenewalScheduler(Executor& main, const Clock& clock)
    : main_(main), clock_(clock), origin_(clock.continuous()) {}

double SystemRenewalScheduler::now() const {
    return std::chrono::duration<double>(clock_.continuous() - origin_).count();
}

TimerHandle SystemRenewalScheduler::sleep(double seconds, Executor::Task task) {
    const double clamped = std::isfinite(seconds) ? std::max(seconds, 0.0) : 0.0;
    auto wait = std::make_shared<Wait>();
    wait->due = clock_.continuous() +
                std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(clamped));
    wait->task = std::move(task);
    std::erase_if(waits_, [](const auto& w) { return w->ran || w->cancelled->load(); });
    waits_.push_back(wait);
    arm(wait);
    // The caller's handle flags the wait itself, not its timer, so it still cancels after a
    // re-arm.
    return TimerHandle(wait->cancelled);
}

void SystemRenewalScheduler::systemDidWake() {
    std::erase_if(waits_, [](const auto& w) { return w->ran || w->cancelled->load(); });
    for (const auto& wait : waits_) {
        // The old timer is withdrawn before arming so that one wait has one timer.
        wait->timer.cancel();
        arm(wait);
    }
}

void SystemRenewalScheduler::arm(const std::shared_ptr<Wait>& wait) {
    const auto left = std::max(wait->due - clock_.continuous(), std::chrono::nanoseconds(0));
    wait->timer = main_.postAfter(left, [wait] {
        if (wait->ran || wait->cancelled->load()) return;
        wait->ran = true;
        auto task = std::move(wait->task);
        task();
    });
}

}  // namespace morlane
