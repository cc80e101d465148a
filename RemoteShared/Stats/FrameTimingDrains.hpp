#pragma once

#include <cstdint>
#include <optional>

namespace morlane {

// The viewer's per-interval join of host and phone frame times.
struct FrameTimingReceiverDrain {
    std::optional<double> p50Ms;
    std::optional<double> p95Ms;
    std::optional<double> maxMs;
    std::int64_t timed = 0;
    bool joinLocked = false;

    bool operator==(const FrameTimingReceiverDrain&) const = default;
};

// The viewer's per-interval exact source-to-decode and source-to-present timing.
struct ExactVideoTimingDrain {
    std::int64_t decoded = 0;
    std::int64_t presented = 0;
    std::int64_t uniqueSources = 0;
    std::int64_t resends = 0;
    std::int64_t timed = 0;
    std::int64_t missingClock = 0;
    std::optional<double> captureToDecodeP50Ms;
    std::optional<double> captureToDecodeP95Ms;
    std::optional<double> captureToPresentP50Ms;
    std::optional<double> captureToPresentP95Ms;
    std::optional<double> maximumClockUncertaintyMs;

    bool operator==(const ExactVideoTimingDrain&) const = default;
};

}  // namespace morlane
