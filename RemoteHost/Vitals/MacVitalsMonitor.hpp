#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/Power/PowerSupply.hpp"
#include "RemoteShared/Records/MacVitals.hpp"

namespace morlane {

class UPowerVitalsWatch;

// Host-wide processor time since boot, in clock ticks (the kernel's "cpu" line, summed over
// all processors). Differences are taken as unsigned 64-bit wrap-around arithmetic.
struct CPUTicks {
    std::uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
    bool operator==(const CPUTicks&) const = default;
};

// The first "cpu" line of a /proc/stat text; absent when it is missing or malformed.
std::optional<CPUTicks> parseProcStat(std::string_view text);

enum class MacMemoryPressure { normal, warning, critical };

// A /proc/pressure/memory text: "full" avg10 >= 10 is critical, otherwise "some" avg10 >= 7 is
// warning, otherwise (also for an unreadable text) normal.
MacMemoryPressure parseMemoryPressure(std::string_view text);

struct MacPowerReading {
    std::optional<std::string> power;  // "ac", "battery", "ups"
    std::optional<std::int64_t> batteryPercent;
    std::optional<bool> charging;
    bool operator==(const MacPowerReading&) const = default;
};

// The vitals' view of the power supplies: "ac" when a Mains supply is online, else "battery"
// when the internal battery discharges, else "ups" when a UPS is listed. The charge (rounded
// down) is the internal battery's, else the UPS's; `charging` is the internal battery's status
// "Charging", absent without one. Absent when nothing at all is known.
std::optional<MacPowerReading> vitalsPowerReading(const std::vector<PowerSupply>& supplies);

// Load decision with hysteresis over about ten seconds of processor samples.
struct MacLoadPolicy {
    std::vector<std::pair<double, double>> samples;  // (duration s, fraction 0...1)
    bool processorBusy = false;
    bool memoryCritical = false;

    void observe(double processorFraction, double over);
};

// Where the monitor's readings come from.
class MacVitalsSources {
public:
    virtual ~MacVitalsSources() = default;
    virtual void start() = 0;
    virtual void stop() = 0;
    // Bumped whenever the power supplies may have changed.
    virtual std::int64_t powerGeneration() const = 0;
    virtual MacMemoryPressure memoryPressure() = 0;
    virtual std::optional<CPUTicks> cpuTicks() = 0;
    virtual double ownCPUSeconds() = 0;
    virtual long activeProcessors() = 0;
    virtual std::optional<MacPowerReading> readPower() = 0;
    // 1 none, 2 early, 3 final; absent when the system does not say.
    virtual std::optional<std::int64_t> batteryWarning() = 0;
    virtual std::int64_t thermal() = 0;  // 0 nominal ... 3 critical
    virtual bool lowPowerMode() = 0;
};

// The Linux sources: /proc/stat, /proc/pressure/memory, getrusage, the number of online
// processors, the power-supply class, the thermal zones. Every root is settable for tests.
class LinuxVitalsSources final : public MacVitalsSources {
public:
    struct Roots {
        std::string proc = "/proc";
        std::string powerSupply = "/sys/class/power_supply";
        std::string thermal = "/sys/class/thermal";
        bool watchUPower = false;  // follow UPower on the system bus from start() to stop()
    };
    // `lowPowerProbe` is asked once at start (it may block briefly, e.g. on D-Bus); absent
    // means off.
    LinuxVitalsSources();
    ~LinuxVitalsSources() override;
    explicit LinuxVitalsSources(Roots roots, std::function<bool()> lowPowerProbe = {});

    void start() override;
    void stop() override;
    std::int64_t powerGeneration() const override;
    // Called when the system signals a power change.
    void notePowerChanged() { ++generation_; }
    MacMemoryPressure memoryPressure() override;
    std::optional<CPUTicks> cpuTicks() override;
    double ownCPUSeconds() override;
    long activeProcessors() override;
    std::optional<MacPowerReading> readPower() override;
    std::optional<std::int64_t> batteryWarning() override;
    std::int64_t thermal() override;
    bool lowPowerMode() override { return lowPower_; }

private:
    Roots roots_;
    std::function<bool()> lowPowerProbe_;
    std::int64_t generation_ = 0;
    bool lowPower_ = false;
    bool started_ = false;
    std::unique_ptr<UPowerVitalsWatch> upower_;
};

// Turns the sources into the record sent with every capture-health message. One per running
// picture capture; used from one thread. Times are seconds of system uptime given by the caller.
class MacVitalsMonitor {
public:
    explicit MacVitalsMonitor(std::shared_ptr<MacVitalsSources> sources) : sources_(std::move(sources)) {}

    void start(double now);
    void stop();
    bool isRunning() const { return running_; }
    // The clamped record to send now; absent while not running. Samples the processor at most
    // every 2 s and re-reads the power after a change at most once a second.
    std::optional<MacVitals> current(double now);

    const MacLoadPolicy& policy() const { return policy_; }

private:
    void readPower(double now);
    void sampleProcessor(double now);

    std::shared_ptr<MacVitalsSources> sources_;
    bool running_ = false;
    MacLoadPolicy policy_;
    std::optional<CPUTicks> lastTicks_;
    double lastOwn_ = 0;
    double lastSampleAt_ = 0;
    std::optional<MacPowerReading> power_;
    double powerReadAt_ = 0;
    std::int64_t powerGenerationRead_ = 0;
};

}  // namespace morlane
