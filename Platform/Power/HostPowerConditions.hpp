#pragma once

#include <string_view>

namespace morlane {

// How hot the machine runs, from cool to throttling hard.
enum class HostThermalState { nominal, fair, serious, critical };

// "nominal", "fair", "serious" or "critical".
std::string_view thermalStateText(HostThermalState state);

// The machine's thermal state and low-power mode, as the load monitor's samples need them.
// Implementations answer "nominal" and off when the system tells nothing.
// Called on the main thread once per statistics interval.
class HostPowerConditions {
public:
    virtual ~HostPowerConditions() = default;
    virtual HostThermalState thermalState() = 0;
    virtual bool lowPowerMode() = 0;
};

// A substitute with fixed answers, for tests and for tools that replay recorded conditions.
class FixedPowerConditions final : public HostPowerConditions {
public:
    explicit FixedPowerConditions(HostThermalState thermal = HostThermalState::nominal, bool lowPower = false)
        : thermal_(thermal), lowPower_(lowPower) {}

    HostThermalState thermalState() override { return thermal_; }
    bool lowPowerMode() override { return lowPower_; }
    void set(HostThermalState thermal, bool lowPower) {
        thermal_ = thermal;
        lowPower_ = lowPower;
    }

private:
    HostThermalState thermal_;
    bool lowPower_;
};

}  // namespace morlane
