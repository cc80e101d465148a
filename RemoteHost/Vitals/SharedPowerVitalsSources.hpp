#pragma once

#include <memory>

#include "RemoteHost/Vitals/MacVitalsMonitor.hpp"

namespace morlane {

class UPowerPowerReading;

// The vitals' sources with the power taken from the host's shared power reading, the one that
// keep-awake, away mode and the load samples read too: its supplies, its changes and its
// power-saver profile. Everything else comes from `rest`. Main thread.
class SharedPowerVitalsSources final : public MacVitalsSources {
public:
    SharedPowerVitalsSources(std::shared_ptr<MacVitalsSources> rest, std::shared_ptr<const UPowerPowerReading> power);

    void start() override;
    void stop() override;
    std::int64_t powerGeneration() const override;
    MacMemoryPressure memoryPressure() override { return rest_->memoryPressure(); }
    std::optional<CPUTicks> cpuTicks() override { return rest_->cpuTicks(); }
    double ownCPUSeconds() override { return rest_->ownCPUSeconds(); }
    long activeProcessors() override { return rest_->activeProcessors(); }
    std::optional<MacPowerReading> readPower() override;
    std::optional<std::int64_t> batteryWarning() override { return rest_->batteryWarning(); }
    std::int64_t thermal() override { return rest_->thermal(); }
    // The power-saver profile while started.
    bool lowPowerMode() override;

private:
    std::shared_ptr<MacVitalsSources> rest_;
    std::shared_ptr<const UPowerPowerReading> power_;
    bool started_ = false;
};

}  // namespace morlane
