#pragma once

namespace morlane {

// The data-use range of a stream preset, in kbit/s: a still screen and sustained motion.
struct DataUseEstimate {
    double lowKbps = 0;
    double highKbps = 0;

    bool operator==(const DataUseEstimate&) const = default;
};

}  // namespace morlane
