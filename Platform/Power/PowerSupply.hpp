#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace morlane {

// One entry of the kernel's power-supply class, with the attributes this host reads. Missing or
// unreadable attributes are absent.
struct PowerSupply {
    std::string name;
    std::string type;   // "Mains", "USB", "Battery", "UPS", ...
    std::string scope;  // "System", "Device" or empty
    std::string status; // "Charging", "Discharging", "Full", "Not charging", ... or empty
    std::optional<bool> online;
    std::optional<bool> present;
    std::optional<std::int64_t> capacity;  // percent
    std::optional<std::int64_t> energyNow, energyFull;
    std::optional<std::int64_t> chargeNow, chargeFull;
};

// Reads /sys/class/power_supply (or another root, for tests). Any thread; reads files only.
class PowerSupplyReader {
public:
    explicit PowerSupplyReader(std::string root = "/sys/class/power_supply") : root_(std::move(root)) {}

    // Every supply listed under the root, in name order; empty when the root is missing.
    std::vector<PowerSupply> read() const;
    const std::string& root() const { return root_; }

private:
    std::string root_;
};

// The machine's power as away mode and keep-awake see it.
struct HostPowerSnapshot {
    bool onACPower = true;
    std::optional<int> batteryPercent;  // 0...100; absent without a readable internal battery
    bool lowPowerMode = false;
    bool operator==(const HostPowerSnapshot&) const = default;
};

// Whether a supply is an internal battery: type Battery, scope not Device, present not 0.
bool isInternalBattery(const PowerSupply& supply);

// round(now / full * 100), halves away from zero, clamped to 0...100; absent when full <= 0.
std::optional<int> roundedPercent(std::int64_t now, std::int64_t full);

// The charge of the first internal battery: its energy or charge ratio, else its capacity
// attribute; absent when none can be read.
std::optional<int> batteryPercent(const std::vector<PowerSupply>& supplies);

// The snapshot of a list of supplies. On external power when a Mains or USB supply is online,
// or when nothing tells otherwise: no supply listed at all (desktops, virtual machines), or no
// internal battery. Off power only with an internal battery and no online external supply.
HostPowerSnapshot powerSnapshot(const std::vector<PowerSupply>& supplies, bool lowPowerMode);

class HostPowerSourceReading {
public:
    virtual ~HostPowerSourceReading() = default;
    virtual HostPowerSnapshot snapshot() const = 0;
};

// The system's power: the supplies under the reader's root, and low-power mode as
// power-profiles-daemon's "power-saver" (asked only when `askProfile`; it blocks for the bus
// time-out at most).
class SystemPowerSource final : public HostPowerSourceReading {
public:
    explicit SystemPowerSource(PowerSupplyReader reader = PowerSupplyReader(), bool askProfile = true)
        : reader_(std::move(reader)), askProfile_(askProfile) {}
    HostPowerSnapshot snapshot() const override;

private:
    PowerSupplyReader reader_;
    bool askProfile_;
};

}  // namespace morlane
