#include "RemoteShared/Session/RenewalPlan.hpp"

#include <algorithm>
#include <cmath>

namespace morlane {

double RenewalPlan::clampedDelay(double seconds) {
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
    return main_.postAfter(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(clamped)),
                           std::move(task));
}

}  // namespace morlane
