#pragma once

#include <optional>

namespace morlane {

// When the phone paused the live picture (system uptime, s); absent while not paused.
struct HostPhonePause {
    std::optional<double> since;

    bool operator==(const HostPhonePause&) const = default;
};

}  // namespace morlane
