#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "RemoteShared/Media/GuestTransportSampler.hpp"

namespace morlane {

// What the guest controller knows about the owner's link at one moment. Rates kbit/s.
struct GuestBudgetObservation {
    double at = 0;  // seconds of system uptime of the owner reading
    std::optional<double> capacityKbps;
    double ownerMediaKbps = 0;
    double fileKbps = 0;
    double fecKbps = 0;
    std::map<std::string, double> guestKbps;  // every guest's current send rate, by guest id
    std::optional<std::uint64_t> controlBufferedBytes;
    std::optional<double> rttMs;
    std::optional<double> baselineRTTMs;
    std::optional<double> pacerDelayMs;

    bool operator==(const GuestBudgetObservation&) const = default;
};

// How much video a guest may get so that the owner's own stream never suffers: a per-guest
// ceiling between 128 and 1000 kbit/s, or none, which means no frames for that guest now.
// Pure functions; the guest controller calls them on the main thread.
namespace GuestBudgetPolicy {

// The guest's share of the owner's link, from a fresh owner reading with nothing queued.
std::optional<double> ceilingKbps(const std::string& guest, const GuestBudgetObservation& observation, double now);

// The owner's share bounded by what the guest's own connection can carry.
std::optional<double> boundedCeilingKbps(std::optional<double> ownerCeiling,
                                         const std::optional<GuestTransportObservation>& guest, double now);

}  // namespace GuestBudgetPolicy

}  // namespace morlane
