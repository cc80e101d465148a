#pragma once

#include <cstdint>

namespace morlane {

// The phone's estimate of the clock offset between phone and host; never on the wire.
struct ClockSyncEstimate {
    double offsetMs = 0;
    double uncertaintyMs = 0;
    std::int64_t samples = 0;

    bool operator==(const ClockSyncEstimate&) const = default;
};

}  // namespace morlane
