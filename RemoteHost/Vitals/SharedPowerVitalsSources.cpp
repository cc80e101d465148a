/*
 * Passes vitals readings through from another source but takes supplies, change count and
 * power-saver state from a shared power reading. start() and stop() reach `rest_` alone, so the
 * shared reading keeps its own lifetime.
 */
#include "RemoteHost/Vitals/SharedPowerVitalsSources.hpp"

#include "Platform/Power/UPowerPowerReading.hpp"

namespace morlane {

SharedPowerVitalsSources::SharedPowerVitalsSources(std::shared_ptr<MacVitalsSources> rest,
                                                   std::shared_ptr<const UPowerPowerReading> power)
    : rest_(std::move(rest)), power_(std::move(power)) {}

void SharedPowerVitalsSources::start() {
    started_ = true;
    rest_->start();
}

void SharedPowerVitalsSources::stop() {
    started_ = false;
    rest_->stop();
}

// Both counts only grow, so their sum moves whenever either does.
std::int64_t SharedPowerVitalsSources::powerGeneration() const { return rest_->powerGeneration() + power_->generation(); }

std::optional<MacPowerReading> SharedPowerVitalsSources::readPower() { return vitalsPowerReading(power_->supplies()); }

// Reads false before start() and after stop(), whatever the profile.
bool SharedPowerVitalsSources::lowPowerMode() { return started_ && power_->powerSaver(); }

}  // namespace morlane
