#pragma once

#include <optional>
#include <string>

namespace morlane {

// The active profile of power-profiles-daemon ("power-saver", "balanced", "performance"),
// read over D-Bus (net.hadess.PowerProfiles, or the daemon's newer UPower name) with a short
// time-out. Absent when no bus or no daemon answers. Blocks for at most the time-out; any thread.
class PowerProfile {
public:
    enum class Bus { system, session };

    explicit PowerProfile(Bus bus = Bus::system, int timeoutMs = 250) : bus_(bus), timeoutMs_(timeoutMs) {}

    std::optional<std::string> activeProfile() const;

private:
    Bus bus_;
    int timeoutMs_;
};

}  // namespace morlane
