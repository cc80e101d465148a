#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace morlane {

// Seconds between 1970-01-01 and 2001-01-01, the reference date of wall dates.
inline constexpr double kUnixToReferenceDateSeconds = 978307200.0;

// The clocks the system reads. Tests substitute a ManualClock.
class Clock {
public:
    virtual ~Clock() = default;

    // Host-clock and uptime readings: CLOCK_MONOTONIC (stops while the machine sleeps).
    virtual std::chrono::nanoseconds uptime() const = 0;
    // The continuous clock: CLOCK_BOOTTIME (keeps counting while asleep).
    virtual std::chrono::nanoseconds continuous() const = 0;
    // Wall date: seconds since 2001-01-01T00:00:00Z.
    virtual double wallDate() const = 0;

    std::int64_t hostMillis() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(uptime()).count();
    }
    double uptimeSeconds() const { return std::chrono::duration<double>(uptime()).count(); }
    double continuousSeconds() const { return std::chrono::duration<double>(continuous()).count(); }

    // The process-wide real clock.
    static Clock& system();
};

// A clock that moves only when told. Uptime and continuous time advance together unless
// a sleep is simulated with advanceAsleep(). Readable from any thread while a test moves it.
class ManualClock final : public Clock {
public:
    explicit ManualClock(double wallDate = 800000000.0) : wall_(wallDate) {}

    std::chrono::nanoseconds uptime() const override { return uptime_.load(); }
    std::chrono::nanoseconds continuous() const override { return continuous_.load(); }
    double wallDate() const override { return wall_.load(); }

    void advance(std::chrono::nanoseconds d) {
        uptime_.store(uptime_.load() + d);
        continuous_.store(continuous_.load() + d);
        wall_.store(wall_.load() + std::chrono::duration<double>(d).count());
    }
    // The machine sleeps for d: continuous and wall time move, uptime does not.
    void advanceAsleep(std::chrono::nanoseconds d) {
        continuous_.store(continuous_.load() + d);
        wall_.store(wall_.load() + std::chrono::duration<double>(d).count());
    }
    void setWallDate(double seconds) { wall_.store(seconds); }

private:
    std::atomic<std::chrono::nanoseconds> uptime_{std::chrono::seconds(1000)};
    std::atomic<std::chrono::nanoseconds> continuous_{std::chrono::seconds(1000)};
    std::atomic<double> wall_;
};

}  // namespace morlane
