#pragma once

#include <optional>

namespace morlane {

// Token bucket for sending a file over a relayed route; without a rate it admits everything.
// One per outgoing transfer, used on the transfer I/O queue.
struct FilePacer {
    std::optional<double> bytesPerSecond;
    double burst = 262144;
    double tokens = 262144;
    std::optional<double> last;

    // Whether `bytes` may go now; takes them from the bucket when they may.
    bool allows(double bytes, double now);
    // Returns tokens taken for a chunk that did not go after all.
    void giveBack(double bytes);
};

}  // namespace morlane
