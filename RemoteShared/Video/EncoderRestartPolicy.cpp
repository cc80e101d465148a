/*
 * Each poll tests eligibility first, then the settle timer, then the spacing; only a poll that
 * passes all three moves the baseline.
 */
#include "RemoteShared/Video/EncoderRestartPolicy.hpp"

#include <algorithm>

namespace morlane {

bool EncoderRestartPolicy::shouldRestart(double now) {
    bool eligible = targetKbps >= minimumKbps && targetKbps >= baselineKbps * riseFactor;
    if (eligible && targetKbps > 0 && keyFrameBudgetMs) {
        // Time to send one key frame at the target rate; without a known key frame, 200 kB.
        const double bits = lastKeyFrameBytes ? static_cast<double>(*lastKeyFrameBytes) * 8.0 : 1'600'000.0;
        // One kbit/s is one bit per millisecond, so the quotient is in ms: 1,600,000 bits at 5000
        // kbit/s take 320 ms.
        if (*keyFrameBudgetMs < bits / targetKbps) eligible = false;
    }
    if (!eligible) {
        eligibleSince.reset();
        return false;
    }
    if (!eligibleSince) eligibleSince = now;
    if (now - *eligibleSince < settleTime) return false;
    // The settle timer is kept here, so a target that stays eligible restarts at the first poll
    // after the interval.
    if (lastRestartAt && now - *lastRestartAt < repeatInterval) return false;
    lastRestartAt = now;
    ++restarts;
    targetKbps = std::max(targetKbps, 0.0);
    baselineKbps = targetKbps;
    eligibleSince.reset();
    return true;
}

}  // namespace morlane
