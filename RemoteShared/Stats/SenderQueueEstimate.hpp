#pragma once

#include <optional>

namespace morlane::SenderQueueEstimate {

// The milliseconds needed to send what the encoder produced in an interval and WebRTC did not
// send, at the available outgoing rate (kbit/s). Absent when an input is absent or not finite,
// or the rate is not above 0.
std::optional<double> backlogDrainMs(std::optional<double> encodedBytes, std::optional<double> sentBytes,
                                     std::optional<double> availableKbps);

}  // namespace morlane::SenderQueueEstimate
