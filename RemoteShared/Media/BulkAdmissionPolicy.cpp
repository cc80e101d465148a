/*
 * Decides how fast bulk data may be sent beside live video, from one statistics observation.
 * bytesPerSecond first refuses stale, unknown or congested observations, then uses a probe rate
 * while there is no capacity estimate, and otherwise a share of what the video leaves free. A
 * quiet LAN can raise the result to a fixed boost, and qualifiesForFastLane applies the same LAN
 * tests without computing a rate. The last two functions read the peer's message size limit from
 * its session description. Nothing here keeps state; the caller supplies the baseline round trip
 * and probe rate.
 */
#include "RemoteShared/Media/BulkAdmissionPolicy.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace morlane {

namespace {

constexpr double kBoostBytesPerSecond = 1000000;
constexpr double kReserveKbps = 128;

bool finite(std::optional<double> v) { return v && std::isfinite(*v); }

bool quietLAN(const MediaCapacityObservation& o) {
    return o.route == "Direct" && o.routeDetail == "lan" && o.rttMs && *o.rttMs <= 20;
}

bool rttCalm(const MediaCapacityObservation& o, std::optional<double> baseline) {
    if (!o.rttSampleMs) return true;
    const double sample = *o.rttSampleMs;
    // Written as a negated comparison so that NaN is rejected too.
    if (!(sample <= 20)) return false;
    if (!baseline || !std::isfinite(sample) || !std::isfinite(*baseline)) return true;
    // With a baseline of 4 ms a sample may reach 14 ms, as the allowed rise is never below 10 ms.
    return sample - *baseline <= std::clamp(*baseline / 2, 10.0, 50.0);
}

bool videoLeavesRoom(const MediaCapacityObservation& o, double capacity, double contending) {
    if (finite(o.senderMaxKbps) && *o.senderMaxKbps > 0 && capacity >= 0.8 * *o.senderMaxKbps) return true;
    return contending <= 0.8 * capacity;
}

}  // namespace

BulkRateProbe BulkRateProbe::forRoute(std::string_view route) {
    if (route == "Relay") return {384, 128, 1500, 384};
    return {512, 256, 8000, 512};
}

namespace BulkAdmissionPolicy {

std::optional<double> bytesPerSecond(const MediaCapacityObservation& o, double at, std::optional<double> baseline) {
    if (!std::isfinite(at) || !std::isfinite(o.at) || o.at > at || at - o.at > 3) return std::nullopt;
    if (o.route != "Direct" && o.route != "Relay") return std::nullopt;
    if (o.governorDegraded) return std::nullopt;
    // An absent delay passes, but a present one must be finite, non-negative and below the limit.
    if (o.senderQueueMs && !(std::isfinite(*o.senderQueueMs) && *o.senderQueueMs >= 0 && *o.senderQueueMs < 100)) {
        return std::nullopt;
    }
    if (o.pacerDelayMs && !(std::isfinite(*o.pacerDelayMs) && *o.pacerDelayMs >= 0 && *o.pacerDelayMs < 50)) {
        return std::nullopt;
    }
    if (o.rttMs) {
        if (!std::isfinite(*o.rttMs) || *o.rttMs < 0) return std::nullopt;
        if (baseline && *o.rttMs > *baseline + std::max(*baseline / 2, 50.0)) return std::nullopt;
    }
    const bool quiet = quietLAN(o);
    const bool relay = o.route == "Relay";

    if (!o.capacityKbps) {
        if (quiet) return kBoostBytesPerSecond;
        const auto probe = BulkRateProbe::forRoute(o.route);
        double kbps = finite(o.probeKbps) && *o.probeKbps > 0 ? *o.probeKbps : probe.startKbps;
        kbps = std::clamp(kbps, probe.floorKbps, probe.ceilingKbps);
        return kbps * 125;
    }

    const double capacity = *o.capacityKbps;
    if (!std::isfinite(capacity) || capacity <= 0) return std::nullopt;
    const double video = o.videoKbps.value_or(0);
    const double bulk = o.bulkKbps.value_or(0);
    if (!std::isfinite(video) || video < 0 || !std::isfinite(bulk) || bulk < 0) return std::nullopt;
    // videoKbps includes the bulk share, so it is taken out; otherwise bulk data would compete
    // with itself and throttle its own rate.
    const double contending = std::max(video - bulk, 0.0);

    const bool boost = quiet && rttCalm(o, baseline) && videoLeavesRoom(o, capacity, contending);
    const double headroom = capacity - contending - kReserveKbps;
    if (headroom <= 0) return boost ? std::optional(kBoostBytesPerSecond) : std::nullopt;

    // Direct with capacity 10,000, video 3,000 and bulk 1,000 has 2,000 contending and 7,872
    // headroom, so the 30 percent share of 3,000 wins over 3,936 and gives 375,000 bytes per
    // second; a boost lifts that to 1,000,000.
    const double kbps = std::min({0.3 * capacity, headroom / 2, relay ? 1500.0 : 16000.0});
    double rate = kbps * 125;
    if (boost) rate = std::max(rate, kBoostBytesPerSecond);
    return rate;
}

bool qualifiesForFastLane(const MediaCapacityObservation& o, std::optional<double> baseline) {
    if (!quietLAN(o) || !rttCalm(o, baseline)) return false;
    if (!o.capacityKbps) return true;
    const double contending = std::max(o.videoKbps.value_or(0) - o.bulkKbps.value_or(0), 0.0);
    return videoLeavesRoom(o, *o.capacityKbps, contending);
}

std::optional<std::int64_t> maxMessageSize(std::string_view sdp) {
    constexpr std::string_view prefix = "a=max-message-size:";
    constexpr std::string_view newlines = "\n\r\v\f";
    std::size_t start = 0;
    while (start < sdp.size()) {
        std::size_t end = sdp.find_first_of(newlines, start);
        if (end == std::string_view::npos) end = sdp.size();
        const auto line = sdp.substr(start, end - start);
        // With CRLF endings the line feed yields an empty line, which the prefix test skips.
        start = end + 1;
        if (line.substr(0, prefix.size()) != prefix) continue;
        auto rest = line.substr(prefix.size());
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
        while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.remove_suffix(1);
        const bool plus = !rest.empty() && rest.front() == '+';
        if (plus) rest.remove_prefix(1);
        // from_chars takes no leading plus, so one is removed above, and +-5 must be refused here
        // or it would parse as -5. A malformed first match gives none without trying later lines.
        if (rest.empty() || (plus && rest.front() == '-')) return std::nullopt;
        std::int64_t value = 0;
        const auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
        if (ec != std::errc() || ptr != rest.data() + rest.size()) return std::nullopt;
        return value;
    }
    return std::nullopt;
}

bool takesLargeMessages(std::string_view sdp) {
    const auto size = maxMessageSize(sdp);
    return size && (*size == 0 || *size >= 65536);
}

}  // namespace BulkAdmissionPolicy

}  // namespace morlane
