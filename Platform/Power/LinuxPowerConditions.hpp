#pragma once

#include <functional>
#include <optional>

#include "Foundation/Clock.hpp"
#include "Platform/Power/HostPowerConditions.hpp"
#include "Platform/Power/PowerProfile.hpp"
#include "Platform/Power/ThermalZones.hpp"

namespace morlane {

// The Linux realisation: the thermal state from the kernel's thermal zones (read at every call)
// and low-power mode as power-profiles-daemon's "power-saver" profile. The profile is asked over
// D-Bus at most once every 10 s, so a call blocks the caller for at most the bus time-out, and
// rarely. Main thread.
class LinuxPowerConditions final : public HostPowerConditions {
public:
    explicit LinuxPowerConditions(const Clock& clock = Clock::system(), ThermalZones zones = ThermalZones(),
                                  PowerProfile profile = PowerProfile());
    // Low-power mode from a reading that follows the profile itself; never waits on the bus.
    LinuxPowerConditions(ThermalZones zones, std::function<bool()> powerSaver);

    HostThermalState thermalState() override;
    bool lowPowerMode() override;

private:
    const Clock& clock_;
    ThermalZones zones_;
    PowerProfile profile_;
    std::function<bool()> powerSaver_;
    std::optional<double> profileReadAt_;
    bool lowPower_ = false;
};

}  // namespace morlane
