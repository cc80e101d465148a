#pragma once

#include <optional>

#include "Foundation/Json.hpp"

namespace morlane {

// A round-trip time probe: the phone's send time, and on the host's answer the host-clock
// milliseconds at which the carrying message arrived and at which the answer was built.
struct ClockProbe {
    double phoneMs = 0;
    std::optional<double> hostReceivedMs;
    std::optional<double> hostSentMs;

    // Throws RemoteError::invalidMessage for a stamp that is not finite, negative or above
    // 1e13, or for host stamps that do not come as an ordered pair.
    void validate() const;

    Json toJson() const;
    static ClockProbe fromJson(const Json& json);

    bool operator==(const ClockProbe&) const = default;
};

}  // namespace morlane
