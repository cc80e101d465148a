#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Foundation/Defaults.hpp"
#include "RemoteShared/Media/StreamTuning.hpp"

namespace morlane {

// The kind of media route the bandwidth policies follow.
enum class SeedRoute { lan, p2p, relay };

std::string rawValue(SeedRoute route);

// From a statistics route detail ("lan", "p2p", "relay") and its round trip; a "lan" route
// with a round trip of 15 ms or more counts as p2p, one without a round trip as none.
std::optional<SeedRoute> classifySeedRoute(const std::optional<std::string>& detail, std::optional<double> rttMs);

// Which route the bandwidth ceiling follows. One per peer; main thread.
struct CeilingRouteTracker {
    std::optional<SeedRoute> route;
    bool provenLocal = false;

    bool operator==(const CeilingRouteTracker&) const = default;

    // True when the route or the proven-local flag changed. A lan route, once taken, holds
    // while the detail stays "lan" and the round trip stays below 25 ms.
    bool observe(const std::optional<std::string>& detail, std::optional<double> rttMs, bool provenLocal);
};

namespace BandwidthCeilingPolicy {
// The ceiling multiplier: the LAN headroom (clamped to 1…2) on a proven local lan route, else 1.
double lanMultiplier(std::optional<SeedRoute> route, bool provenLocal, const StreamTuning& tuning);
// The estimator ceiling in bits per second.
std::int64_t ceilingBps(StreamQuality quality, std::optional<SeedRoute> route, bool provenLocal,
                        const StreamTuning& tuning);
}  // namespace BandwidthCeilingPolicy

// When and how high to seed the bandwidth estimate at the start of a stream. One per peer; main thread.
struct BandwidthSeedPolicy {
    std::int64_t attempts = 0;
    std::int64_t eligibleSamples = 0;

    bool operator==(const BandwidthSeedPolicy&) const = default;

    // The seed for a statistics interval, or none when it is not eligible. `hostNative`: the host
    // role with the program's own desktop codecs.
    static std::optional<std::int64_t> seedBps(bool hostNative, const std::optional<std::string>& route,
                                               const std::optional<std::string>& detail, std::optional<double> rttMs,
                                               StreamQuality quality, const StreamTuning& tuning);
    // Once per eligible interval: whether to seed now (never on the first, at most twice).
    bool shouldSeed(std::optional<double> availableKbps, std::optional<double> remoteLossPercent, std::int64_t seedBps);
};

// Whether the seed may be repeated after the phone returns from the background:
// "QuillboxSeedRearmOnResume", on when absent or not a Boolean.
namespace BandwidthSeedRearmSwitch {
bool read(const Defaults& defaults);
// Read once per process (the first call's store counts).
bool isOn(const Defaults& defaults);
}  // namespace BandwidthSeedRearmSwitch

}  // namespace morlane
