/*
 * Admits bytes from a token bucket that refills with elapsed time up to a cap.
 */
#include "RemoteShared/Transfer/FilePacer.hpp"

#include <algorithm>

namespace morlane {

bool FilePacer::allows(double bytes, double now) {
    if (!bytesPerSecond) return true;
    double available = tokens;
    if (last) {
        // With 1000 tokens left at 250000 per second, 0.1 s later 26000 are available.
        available = std::min(burst, tokens + *bytesPerSecond * std::max(0.0, now - *last));
        tokens = available;
    }
    last = now;
    if (available >= bytes) {
        tokens = available - bytes;
        return true;
    }
    return false;
}

void FilePacer::giveBack(double bytes) {
    if (bytesPerSecond) tokens = std::min(tokens + bytes, burst);
}

}  // namespace morlane
