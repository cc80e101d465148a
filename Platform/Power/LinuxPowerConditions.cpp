/*
 * Answers thermal state straight from the zones and low-power mode from either a supplied function
 * or a cached D-Bus query.
 */
#include "Platform/Power/LinuxPowerConditions.hpp"

namespace morlane {

namespace {
constexpr double kProfileRefreshSeconds = 10;
}  // namespace

LinuxPowerConditions::LinuxPowerConditions(const Clock& clock, ThermalZones zones, PowerProfile profile)
    : clock_(clock), zones_(std::move(zones)), profile_(profile) {}

LinuxPowerConditions::LinuxPowerConditions(ThermalZones zones, std::function<bool()> powerSaver)
    : clock_(Clock::system()), zones_(std::move(zones)), powerSaver_(std::move(powerSaver)) {}

HostThermalState LinuxPowerConditions::thermalState() { return zones_.read(); }

bool LinuxPowerConditions::lowPowerMode() {
    if (powerSaver_) return powerSaver_();
    const double now = clock_.uptimeSeconds();
    // A reading at uptime 100 serves calls until 110. A clock that reads earlier than the last
    // reading also forces a new one, and an absent profile counts as off.
    if (!profileReadAt_ || now - *profileReadAt_ >= kProfileRefreshSeconds || now < *profileReadAt_) {
        profileReadAt_ = now;
        lowPower_ = profile_.activeProfile() == "power-saver";
    }
    return lowPower_;
}

}  // namespace morlane
