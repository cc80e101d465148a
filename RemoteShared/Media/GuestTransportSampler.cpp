/*
 * Derives a send rate from two successive cumulative byte counts and keeps the lowest round trip
 * seen since the last break; unusable input, a new identity, odd spacing or a shrinking count is a
 * break, which drops that minimum and yields an empty reading.
 */
#include "RemoteShared/Media/GuestTransportSampler.hpp"

#include <algorithm>
#include <cmath>

namespace morlane {

GuestTransportSampler::Reading GuestTransportSampler::sample(const std::optional<std::string>& identity,
                                                             std::optional<double> timestamp,
                                                             std::optional<double> bytesSent,
                                                             std::optional<double> rttMs) {
    if (!identity || identity->empty() || !timestamp || !std::isfinite(*timestamp) || !bytesSent ||
        !std::isfinite(*bytesSent) || *bytesSent < 0) {
        previous_.reset();
        baselineRTT_.reset();
        return {};
    }
    const auto old = previous_;
    // A reading refused below still becomes the reference for the next one.
    previous_ = Previous{*identity, *timestamp, *bytesSent};
    if (!old || old->identity != *identity) {
        baselineRTT_.reset();
        return {};
    }
    const double dt = *timestamp - old->timestamp;
    // A shrinking count would give a negative rate, and a very short or long gap a misleading one.
    if (!(dt > 0 && dt >= 0.25 && dt <= 2) || *bytesSent < old->bytes) {
        baselineRTT_.reset();
        return {};
    }
    if (rttMs && std::isfinite(*rttMs) && *rttMs >= 0) baselineRTT_ = std::min(*rttMs, baselineRTT_.value_or(*rttMs));
    // 125000 more bytes over 0.5 s are 1000 kbit, so 2000 kbit/s.
    return Reading{(*bytesSent - old->bytes) * 8 / 1000 / dt, baselineRTT_};
}

}  // namespace morlane
