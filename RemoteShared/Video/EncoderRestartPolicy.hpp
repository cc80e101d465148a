#pragma once

#include <optional>

namespace morlane {

// When a rise of the target bit rate is worth rebuilding the encoder: the target has to reach
// a multiple of the lowest target since the last (re)start and a floor, stay there for a
// settle time, and the restarts are spaced. Times in seconds, rates in kbit/s.
struct EncoderRestartPolicy {
    double riseFactor = 2.0;
    double minimumKbps = 5000;
    double settleTime = 0.75;
    double repeatInterval = 15.0;
    std::optional<double> keyFrameBudgetMs;
    std::optional<long long> lastKeyFrameBytes;
    double targetKbps = 0;
    double baselineKbps = 0;
    std::optional<double> eligibleSince;
    std::optional<double> lastRestartAt;
    int restarts = 0;

    bool operator==(const EncoderRestartPolicy&) const = default;

    // Asked at every frame with the current time; true means restart now (and rebases the policy).
    bool shouldRestart(double now);
};

}  // namespace morlane
