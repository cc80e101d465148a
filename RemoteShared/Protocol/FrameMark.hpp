#pragma once

#include <cstdint>

namespace morlane {

// The host's encoded-frame total and the phone's arrived-frame count at one moment.
struct FrameMark {
    std::int64_t hostEncoded = 0;
    std::int64_t phoneArrived = 0;
    double at = 0;

    bool operator==(const FrameMark&) const = default;
};

}  // namespace morlane
