/*
 * Decides what the video sender and the bandwidth estimator are told, and writes it through the
 * link. `configure` sets the encodings and the ceiling; the follow and seed methods then adjust
 * the estimator as route, statistics and LAN trust change. They share the last applied ceiling and
 * floor, which decide whether a write is needed, and their writes pass through `bounds`, which
 * fills in what a request leaves out. The ceiling depends on the route tracker, so the route is
 * observed before the seed and floor are worked out.
 */
#include "RemoteShared/Media/SenderRateControl.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace morlane {

namespace {

int toInt(std::int64_t bps) {
    // Saturates instead of wrapping: 3,000,000,000 becomes 2,147,483,647 and a negative rate
    // becomes 0.
    return static_cast<int>(std::clamp<std::int64_t>(bps, 0, std::numeric_limits<int>::max()));
}

}  // namespace

std::string TransportPriorityRequest::summary() const {
    static constexpr const char* names[] = {"very-low", "low", "medium", "high"};
    // The range check comes first because the priority is used as an index into four names.
    const char* priority = networkPriority >= 0 && networkPriority <= 3 ? names[networkPriority] : "unknown";
    return std::string("DSCP ") + (dscp ? "on" : "off") + " \u00B7 priority " + priority;
}

BitrateSettingsValue BitrateBounds::apply(std::optional<std::int64_t> min, std::optional<std::int64_t> current,
                                          std::optional<std::int64_t> max) {
    // The request is stored as given and only the local copies are clamped. With a kept minimum of
    // 5,000,000, a maximum of 3,000,000 yields 3,000,000 for both, and a later maximum of
    // 10,000,000 brings the 5,000,000 back.
    if (min) minBps = *min;
    if (max) maxBps = *max;
    std::int64_t low = std::max<std::int64_t>(minBps.value_or(0), 0);
    std::optional<std::int64_t> high;
    if (maxBps) {
        high = std::max<std::int64_t>(*maxBps, 0);
        low = std::min(low, *high);
    }
    BitrateSettingsValue result;
    result.minBps = toInt(low);
    if (high) result.maxBps = toInt(*high);
    if (current) {
        std::int64_t start = std::max(*current, low);
        if (high) start = std::min(start, *high);
        result.startBps = toInt(start);
    }
    return result;
}

SenderRateParameters SenderRateControl::currentRate(const Inputs& inputs) {
    const std::int64_t target = std::max<std::int64_t>(inputs.targetFPS, 1);
    const std::int64_t ladderFps = inputs.ladder ? inputs.ladder->fps : inputs.targetFPS;
    SenderRateParameters rate;
    // The ladder can lower the rate but not lift it over the target: at target 60, a ladder of 15
    // gives 15 and one of 120 gives 60. Both sides are at least 1.
    rate.maxFramerate = std::min(std::max<std::int64_t>(ladderFps, 1), target);
    if (inputs.targetFPS > 60 && inputs.tuning.highRefreshNoAdaptation) {
        rate.degradationPreference = 0;
    } else if (inputs.targetFPS <= 60 && inputs.tuning.qualityBitrates && !inputs.legacySettings &&
               inputs.quality != StreamQuality::sharp) {
        rate.degradationPreference = 1;
    } else {
        // This may be empty, which `configure` treats as no preference to set.
        rate.degradationPreference = inputs.tuning.degradationPreference;
    }
    return rate;
}

std::int64_t SenderRateControl::bitrateBase(const StreamTuning& tuning, StreamQuality quality) {
    if (tuning.encoderCeilingKbps) return *tuning.encoderCeilingKbps * 1000;
    return quality == StreamQuality::sharp ? 25'000'000 : 12'000'000;
}

std::int64_t SenderRateControl::ceilingBps(const Inputs& inputs) const {
    return BandwidthCeilingPolicy::ceilingBps(inputs.quality, ceilingRoute.route, ceilingRoute.provenLocal,
                                              inputs.tuning);
}

void SenderRateControl::writeBounds(SenderRateLink& link, std::optional<std::int64_t> minBps,
                                    std::optional<std::int64_t> currentBps, std::optional<std::int64_t> maxBps) {
    // The estimator is written only here, which keeps `bounds` equal to what the link was last
    // asked for.
    link.setBitrate(bounds.apply(minBps, currentBps, maxBps));
}

bool SenderRateControl::configure(SenderRateLink& link, const Inputs& inputs) {
    const auto rate = currentRate(inputs);
    SenderEncodingSettings settings;
    settings.networkPriority = inputs.networkPriority;
    settings.maxFramerate = rate.maxFramerate;
    settings.maxBitrateBps = inputs.tuning.qualityBitrates ? bitrateBase(inputs.tuning, inputs.quality) : 12'000'000;
    if (rate.degradationPreference) {
        settings.degradation = SenderEncodingSettings::Degradation::set;
        settings.degradationPreference = rate.degradationPreference;
    } else if (appliedRate && appliedRate->degradationPreference) {
        settings.degradation = SenderEncodingSettings::Degradation::clear;
    }
    // On failure neither the remembered rate nor the bounds change, so `needsReconfigure` still
    // compares with the last rate that was written.
    if (!link.configureEncodings(settings)) return false;
    appliedRate = rate;
    if (inputs.tuning.qualityBitrates) {
        const auto ceiling = ceilingBps(inputs);
        std::optional<std::int64_t> min;
        // A floor above the new ceiling is lowered to it: 10,000,000 under a ceiling of 4,000,000
        // is sent as 4,000,000. Without a floor, the minimum in force stays.
        if (lanFloorBps) min = std::min(ceiling, *lanFloorBps);
        writeBounds(link, min, std::nullopt, ceiling);
        appliedBweMaxBps = ceiling;
    }
    return true;
}

void SenderRateControl::followCeilingRoute(SenderRateLink& link, const Inputs& inputs,
                                           const std::optional<std::string>& detail, std::optional<double> rttMs,
                                           bool provenLocal, bool ready) {
    if (!inputs.tuning.qualityBitrates) return;
    // The tracker is fed before `ready` is tested, so a route seen early still shapes the ceiling
    // that `configure` computes.
    if (!ceilingRoute.observe(detail, rttMs, provenLocal) || !ready) return;
    const auto ceiling = ceilingBps(inputs);
    if (appliedBweMaxBps == ceiling) return;
    std::optional<std::int64_t> min;
    if (lanFloorBps) min = std::min(ceiling, *lanFloorBps);
    writeBounds(link, min, std::nullopt, ceiling);
    appliedBweMaxBps = ceiling;
}

void SenderRateControl::seedBandwidthEstimate(SenderRateLink& link, const Inputs& inputs,
                                              const StreamStatsReport& report, const std::optional<std::string>& route,
                                              const std::optional<std::string>& detail) {
    const auto seed = BandwidthSeedPolicy::seedBps(true, route, detail, report.rttMs, inputs.quality, inputs.tuning);
    if (!seed) return;
    if (!bandwidthSeed.shouldSeed(report.availableOutgoingKbps, report.remoteLossPercent, *seed)) return;
    const auto ceiling = ceilingBps(inputs);
    const auto start = std::min(ceiling, *seed);
    std::optional<std::int64_t> min;
    // The floor is held to the start, not just to the ceiling, because `bounds` lifts a start
    // below the minimum: with a floor of 10,000,000, a seed of 6,000,000 would otherwise begin at
    // 10,000,000.
    if (lanFloorBps) min = std::min(start, *lanFloorBps);
    writeBounds(link, min, start, ceiling);
    appliedBweMaxBps = ceiling;
}

void SenderRateControl::followLANFloor(SenderRateLink& link, const Inputs& inputs, StreamStatsReport& report,
                                       bool provenLocal, bool ready, std::optional<std::int64_t> floorOverrideKbps) {
    std::optional<double> roundTrip;
    bool fresh = true;
    if (report.rtcpRttMs) {
        roundTrip = report.rtcpRttMs;
        // An unchanged measurement count means the same round trip is being reported again, so it
        // is not passed on as fresh. If either count is missing, the value counts as fresh.
        fresh = !(report.rtcpRttMeasurements && lastRoundTripMeasurements &&
                  *report.rtcpRttMeasurements == *lastRoundTripMeasurements);
        lastRoundTripMeasurements = report.rtcpRttMeasurements;
    } else {
        roundTrip = report.rttMs;
    }
    // Trust is tracked before the checks below, so the report carries it even while no floor may
    // be written.
    const bool trusted = lanTrust.observe(provenLocal, report.remoteLossPercent, roundTrip, fresh, report.pacerDelayMs);
    report.lanTrusted = trusted;

    if (!inputs.tuning.qualityBitrates || !ready) return;
    const auto floorKbps = LANBitrateFloor::kbps(inputs.quality, floorOverrideKbps);
    if (!floorKbps || *floorKbps < 1) return;
    std::int64_t floor = *floorKbps * 1000;
    // A floor of 8,000,000 under an applied ceiling of 5,000,000 becomes 5,000,000, and that
    // lowered value is the one remembered and compared.
    if (appliedBweMaxBps && *appliedBweMaxBps < floor) floor = *appliedBweMaxBps;
    if (trusted) {
        if (lanFloorBps == floor) return;
        writeBounds(link, floor, std::nullopt, appliedBweMaxBps);
        lanFloorBps = floor;
    } else {
        if (!lanFloorBps) return;
        // The 0 must be explicit: an absent minimum would keep the old floor in force.
        writeBounds(link, 0, std::nullopt, appliedBweMaxBps);
        lanFloorBps.reset();
    }
}

bool SenderRateControl::lanCeilingApplied(const Inputs& inputs) const {
    const double headroom = inputs.tuning.lanBandwidthHeadroom;
    // The ceiling is computed afresh from these inputs, so the answer is false when, say, a new
    // quality calls for a different ceiling that has not been written yet.
    return ceilingRoute.route == SeedRoute::lan && ceilingRoute.provenLocal && std::isfinite(headroom) &&
           headroom > 1 && appliedBweMaxBps && *appliedBweMaxBps == ceilingBps(inputs);
}

}  // namespace morlane
