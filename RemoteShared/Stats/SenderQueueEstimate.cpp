/*
 * Turns an interval's unsent bytes into sending time, giving no result for unusable input.
 */
#include "RemoteShared/Stats/SenderQueueEstimate.hpp"

#include <algorithm>
#include <cmath>

namespace morlane::SenderQueueEstimate {

std::optional<double> backlogDrainMs(std::optional<double> encodedBytes, std::optional<double> sentBytes,
                                     std::optional<double> availableKbps) {
    if (!encodedBytes || !sentBytes || !availableKbps) return std::nullopt;
    if (!(*availableKbps > 0)) return std::nullopt;
    if (!std::isfinite(*encodedBytes) || !std::isfinite(*sentBytes) || !std::isfinite(*availableKbps)) {
        return std::nullopt;
    }
    // More bytes sent than encoded counts as no backlog.
    const double backlog = std::max(0.0, *encodedBytes - *sentBytes);
    // Bits divided by kbit/s give milliseconds: 125,000 bytes at 2,000 kbit/s take 500 ms.
    return backlog * 8.0 / *availableKbps;
}

}  // namespace morlane::SenderQueueEstimate
