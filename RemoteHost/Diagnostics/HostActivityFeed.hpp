#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "Foundation/Executor.hpp"

namespace morlane {

enum class HostActivityKind { tap, keys, scroll };
// Every kind, in the order the popover's activity lights show them.
inline constexpr HostActivityKind kHostActivityKinds[] = {HostActivityKind::tap, HostActivityKind::keys,
                                                          HostActivityKind::scroll};

const char* rawValue(HostActivityKind kind);
// The kind an applied remote input action shows as; nullopt for every other action name.
std::optional<HostActivityKind> hostActivityKind(std::string_view action);

struct HostActivityPulse {
    std::int64_t serial = 0;  // pulses of this kind since the last reset; the first is 1
    double date = 0;          // wall date, seconds since 2001
    bool operator==(const HostActivityPulse&) const = default;
};

// Turns applied remote input into the few values the popover's activity lights, live strip
// and readout and the animated tray mark show. Main actor only; every change of a property
// notifies the observers with that property.
class HostActivityFeed {
public:
    enum class Property { pulses, recentTaps, tapSerial, roundTrips };
    using Observer = std::function<void(Property)>;

    static constexpr std::size_t kRecentTapLimit = 6;
    static constexpr std::size_t kRoundTripLimit = 40;
    static constexpr double kPulseIntervalSeconds = 0.1;

    explicit HostActivityFeed(Executor& mainExecutor);

    // Called after an action was posted; at most one pulse per kind every 0.1 seconds.
    void record(std::string_view action, double at);
    // A round-trip sample in milliseconds; absent and negative values are ignored.
    void record(std::optional<std::int64_t> roundTripMs);
    // Clears pulses, recent taps and round trips; the tap serial keeps counting.
    void reset();

    const std::map<HostActivityKind, HostActivityPulse>& pulses() const { return pulses_; }
    const std::vector<double>& recentTaps() const { return recentTaps_; }
    std::int64_t tapSerial() const { return tapSerial_; }
    const std::vector<std::int64_t>& roundTrips() const { return roundTrips_; }

    // Returns a token for removeObserver.
    std::uint64_t addObserver(Observer observer);
    void removeObserver(std::uint64_t token);

private:
    void notify(Property property);

    Executor& main_;
    std::map<HostActivityKind, HostActivityPulse> pulses_;
    std::vector<double> recentTaps_;
    std::int64_t tapSerial_ = 0;
    std::vector<std::int64_t> roundTrips_;
    std::map<std::uint64_t, Observer> observers_;
    std::uint64_t nextToken_ = 1;
};

}  // namespace morlane
