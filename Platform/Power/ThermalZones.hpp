#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "Platform/Power/HostPowerConditions.hpp"

namespace morlane {

// The kernel's thermal zones (/sys/class/thermal/thermal_zone*): each zone's temperature
// against its trip points. Every zone is classed on its own and the hottest class wins:
//   critical  at or above a "critical" or "hot" trip (the kernel is about to shut down),
//   serious   at or above a "passive" trip (the kernel throttles the processors),
//   fair      at or above an "active" trip (fans engaged) or within 10 °C of a passive trip,
//   nominal   otherwise, and for zones that are disabled, unreadable or without trip points.
// Reads a handful of small files; cheap enough for once a second on the main thread.
class ThermalZones {
public:
    struct Trip {
        std::string type;  // "critical", "hot", "passive", "active"
        long milliCelsius = 0;
    };

    explicit ThermalZones(std::filesystem::path root = "/sys/class/thermal") : root_(std::move(root)) {}

    // The hottest class over all zones; nominal when there are none.
    HostThermalState read() const;

    // One zone's class.
    static HostThermalState classify(long milliCelsius, const std::vector<Trip>& trips);

private:
    std::filesystem::path root_;
};

}  // namespace morlane
