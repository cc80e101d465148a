#pragma once

#include <vector>

namespace morlane {

// What the owner knows when it decides whether the privacy curtain should be up. A value.
struct PrivacyCurtainInputs {
    bool wanted = false;           // the curtain preference is on and the whole display is shared
    bool sessionLive = false;      // a remote session is live and the app is not terminating
    bool captureHealthy = false;
    double unhealthyFor = 0;       // seconds capture has been unhealthy; 0 when healthy
    bool displayAsleep = false;
    bool phonePaused = false;
    bool screenLocked = false;
    bool accessibilityGranted = false;
    bool locallyDismissed = false;  // lifted at the machine during this session
    bool raiseFailed = false;       // a raise failed during this session
    bool crashLoopStopped = false;
    bool displayChangeInProgress = false;
    bool awayCommitted = false;     // away mode is on and its cover is committed
};

// Whether the curtain should be up. Pure.
namespace PrivacyCurtainPolicy {
enum class Desired { up, down };
// A curtain is never raised over unhealthy capture, but one that is up survives brief capture
// trouble, any trouble while the display sleeps and any trouble during a display-mode change.
Desired desired(const PrivacyCurtainInputs& inputs, bool currentlyUp);
inline constexpr double unhealthyGrace = 5.0;  // seconds
}  // namespace PrivacyCurtainPolicy

// Escape presses at the machine; three within two seconds lift the curtain. A value, kept by
// the curtain controller on the main thread.
struct EscapeTripleTap {
    static constexpr double window = 2.0;  // seconds from the first to the third press
    std::vector<double> recent;            // press times on the key events' own clock

    // Records one press at t (seconds); true when it completes the gesture. Auto-repeats and
    // presses this process posted itself never count and leave the history as it was.
    bool registerPress(double t, bool isRepeat, bool injected);
};

}  // namespace morlane
