/*
 * Decides from a set of inputs, by tests whose order is their priority, whether the curtain
 * belongs up, and counts Escape presses towards the gesture that lifts it.
 */
#include "RemoteHost/Curtain/PrivacyCurtainPolicy.hpp"

#include <algorithm>

namespace morlane {

PrivacyCurtainPolicy::Desired PrivacyCurtainPolicy::desired(const PrivacyCurtainInputs& in, bool currentlyUp) {
    if (in.awayCommitted) return Desired::up;
    if (!(in.wanted && in.sessionLive)) return Desired::down;
    if (in.phonePaused || in.screenLocked || !in.accessibilityGranted || in.locallyDismissed ||
        in.raiseFailed || in.crashLoopStopped)
        return Desired::down;
    if (currentlyUp) {
        if (in.displayChangeInProgress) return Desired::up;
        if (in.unhealthyFor > unhealthyGrace && !in.displayAsleep && !in.captureHealthy) return Desired::down;
        return Desired::up;
    }
    return in.captureHealthy ? Desired::up : Desired::down;
}

bool EscapeTripleTap::registerPress(double t, bool isRepeat, bool injected) {
    if (isRepeat || injected) return false;
    // Presses dated after t go too, so a clock that steps back starts afresh. The limit is
    // inclusive: presses at 0, 1 and 2 complete the gesture.
    std::erase_if(recent, [t](double r) { return !(r <= t && t - r <= window); });
    recent.push_back(t);
    if (recent.size() >= 3) {
        recent.clear();
        return true;
    }
    return false;
}

}  // namespace morlane
