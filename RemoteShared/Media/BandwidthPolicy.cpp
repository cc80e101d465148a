/*
 * Turns a peer's route detail and round trip into limits and starting values for bandwidth
 * estimation. Both the ceiling tracker and the route-aware seed go through classifySeedRoute; the
 * tracker adds a hold so that a lan route does not flicker. The ceiling functions keep no state
 * and take the route and proven flag as arguments, while shouldSeed counts its calls, so it must
 * be called once per eligible interval and in order.
 */
#include "RemoteShared/Media/BandwidthPolicy.hpp"

#include <algorithm>
#include <cmath>

namespace morlane {

std::string rawValue(SeedRoute route) {
    switch (route) {
        case SeedRoute::lan: return "lan";
        case SeedRoute::p2p: return "p2p";
        case SeedRoute::relay: return "relay";
    }
    return "";
}

std::optional<SeedRoute> classifySeedRoute(const std::optional<std::string>& detail, std::optional<double> rttMs) {
    if (!detail) return std::nullopt;
    if (*detail == "lan") {
        if (!rttMs) return std::nullopt;
        return *rttMs < 15 ? SeedRoute::lan : SeedRoute::p2p;
    }
    if (*detail == "p2p") return SeedRoute::p2p;
    if (*detail == "relay") return SeedRoute::relay;
    return std::nullopt;
}

bool CeilingRouteTracker::observe(const std::optional<std::string>& detail, std::optional<double> rttMs,
                                  bool proven) {
    auto c = classifySeedRoute(detail, rttMs);
    const auto old = route;
    // Hold band: a route taken at 14 ms stays lan at 22 ms, turns p2p at 25 ms, and needs less
    // than 15 ms to become lan again. Without it a round trip hovering around 15 ms would flip the
    // route repeatedly.
    if (old == SeedRoute::lan && detail == "lan" && rttMs && *rttMs < 25) c = SeedRoute::lan;
    if ((old && !c) || (c && c != old)) {
        route = c;
        provenLocal = proven;
        return true;
    }
    if (provenLocal != proven) {
        provenLocal = proven;
        return true;
    }
    return false;
}

double BandwidthCeilingPolicy::lanMultiplier(std::optional<SeedRoute> route, bool provenLocal,
                                             const StreamTuning& tuning) {
    if (route != SeedRoute::lan || !provenLocal) return 1.0;
    const double h = tuning.lanBandwidthHeadroom;
    return std::isfinite(h) ? std::min(std::max(h, 1.0), 2.0) : 1.0;
}

std::int64_t BandwidthCeilingPolicy::ceilingBps(StreamQuality quality, std::optional<SeedRoute> route,
                                                bool provenLocal, const StreamTuning& tuning) {
    const double base = tuning.encoderCeilingKbps ? static_cast<double>(*tuning.encoderCeilingKbps) * 1000
                                                  : (quality == StreamQuality::sharp ? 25'000'000.0 : 12'000'000.0);
    // The larger factor wins; they are not multiplied. Sharp at 25,000,000 with a LAN factor of
    // 1.5 and a general headroom of 1 gives 37,500,000, and a headroom of 2 gives 50,000,000.
    const double multiplier = std::max(lanMultiplier(route, provenLocal, tuning),
                                       static_cast<double>(std::max<std::int64_t>(tuning.bandwidthHeadroom, 1)));
    return static_cast<std::int64_t>(std::llround(base * multiplier));
}

std::optional<std::int64_t> BandwidthSeedPolicy::seedBps(bool hostNative, const std::optional<std::string>& route,
                                                         const std::optional<std::string>& detail,
                                                         std::optional<double> rttMs, StreamQuality quality,
                                                         const StreamTuning& tuning) {
    if (!hostNative || !tuning.qualityBitrates) return std::nullopt;
    const std::int64_t direct = quality == StreamQuality::sharp ? 10'000'000 : 6'000'000;
    if (tuning.routeAwareSeed) {
        const auto r = classifySeedRoute(detail, rttMs);
        if (!r) return std::nullopt;
        switch (*r) {
            case SeedRoute::lan: return direct;
            case SeedRoute::p2p: return 3'000'000;
            case SeedRoute::relay: return 2'500'000;
        }
        return std::nullopt;
    }
    if (route != "Direct") return std::nullopt;
    return direct;
}

bool BandwidthSeedPolicy::shouldSeed(std::optional<double> availableKbps, std::optional<double> remoteLossPercent,
                                     std::int64_t seed) {
    eligibleSamples += 1;
    if (eligibleSamples < 2) return false;
    if (attempts > 1) return false;
    if (attempts == 0) {
        attempts = 1;
        return true;
    }
    // The second chance is spent whatever the answer. A seed of 10,000,000 is repeated only when
    // the estimate is below 5,000 kbit/s and loss is not known to be 1 percent or more; a missing
    // estimate means no.
    attempts = 2;
    if (availableKbps && *availableKbps < static_cast<double>(seed) / 1000 * 0.5) {
        return !(remoteLossPercent && *remoteLossPercent >= 1);
    }
    return false;
}

bool BandwidthSeedRearmSwitch::read(const Defaults& defaults) {
    const auto value = defaults.value("QuillboxSeedRearmOnResume");
    if (!value || !std::holds_alternative<bool>(*value)) return true;
    return std::get<bool>(*value);
}

bool BandwidthSeedRearmSwitch::isOn(const Defaults& defaults) {
    // Initialised on the first call, so a later change of the setting has no effect until the
    // process restarts.
    static const bool on = read(defaults);
    return on;
}

}  // namespace morlane
