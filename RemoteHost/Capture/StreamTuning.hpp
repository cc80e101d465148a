#pragma once

#include <cstdint>
#include <optional>

namespace morlane {

// Process-wide stream tuning that capture reads once per session.
struct StreamTuning {
    std::optional<std::int64_t> targetFPSOverride;  // taken only within 30...120
    bool highRefreshCapture = false;                // 120 fps on displays of 100 Hz or more
    bool capToClientPixels = false;                 // never capture more than the phone's long edge
    bool captureAtNativeRate = false;               // no minimum frame interval up to 60 fps
    bool viewportCapture = true;                    // crop around the phone's zoomed viewport

    bool operator==(const StreamTuning&) const = default;
};

}  // namespace morlane
