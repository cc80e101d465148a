/*
 * Computes how much bandwidth one guest may use, in kbit/s, or none when the numbers do not
 * support any. ceilingKbps divides what the owner's connection has left among the guests, and
 * boundedCeilingKbps limits such a ceiling by the guest's own connection. Both refuse stale
 * samples, growing queues and values that are not finite.
 */
#include "RemoteShared/Media/GuestBudgetPolicy.hpp"

#include <algorithm>
#include <cmath>

namespace morlane::GuestBudgetPolicy {

namespace {

constexpr double kFreshSeconds = 2;
constexpr double kOwnerReserveKbps = 128;
constexpr double kLowestCeilingKbps = 128;
constexpr double kHighestCeilingKbps = 1000;

bool nonNegative(double v) { return std::isfinite(v) && v >= 0; }
bool nonNegative(std::optional<double> v) { return v && nonNegative(*v); }

bool fresh(double at, double now) { return std::isfinite(now) && std::isfinite(at) && now >= at && now - at < kFreshSeconds; }

// With a baseline of 40 ms, 90 ms and above counts as building. The negation makes a NaN round
// trip count as building too.
bool queueBuilding(double rtt, double baseline) { return !(rtt < baseline + std::max(baseline / 2, 50.0)); }

}  // namespace

std::optional<double> ceilingKbps(const std::string& guest, const GuestBudgetObservation& o, double now) {
    if (!fresh(o.at, now)) return std::nullopt;
    if (!o.controlBufferedBytes || *o.controlBufferedBytes != 0) return std::nullopt;
    if (!o.capacityKbps || !std::isfinite(*o.capacityKbps) || *o.capacityKbps <= 0) return std::nullopt;
    if (!nonNegative(o.rttMs) || !nonNegative(o.baselineRTTMs) || queueBuilding(*o.rttMs, *o.baselineRTTMs)) {
        return std::nullopt;
    }
    if (!nonNegative(o.pacerDelayMs) || *o.pacerDelayMs >= 50) return std::nullopt;
    if (o.guestKbps.size() > 2) return std::nullopt;
    for (const auto& [id, kbps] : o.guestKbps) {
        if (!nonNegative(kbps)) return std::nullopt;
    }
    if (!nonNegative(o.ownerMediaKbps) || !nonNegative(o.fileKbps) || !nonNegative(o.fecKbps)) return std::nullopt;

    // With capacity 4,000, owner media 1,500, FEC 100 and no files, 1,200 is available. If the
    // other of two guests uses 300, headroom is 772 and the fair share 536, so the result is 536.
    const double available = 0.7 * *o.capacityKbps - o.ownerMediaKbps - o.fileKbps - o.fecKbps;
    double others = 0;
    for (const auto& [id, kbps] : o.guestKbps) {
        if (id != guest) others += kbps;
    }
    const double headroom = available - others - kOwnerReserveKbps;
    if (headroom < kLowestCeilingKbps) return std::nullopt;
    // At least 1, so an empty guest list does not divide by zero.
    const double guests = static_cast<double>(std::max<std::size_t>(o.guestKbps.size(), 1));
    const double fairShare = (available - kOwnerReserveKbps) / guests;
    return std::min({fairShare, headroom, kHighestCeilingKbps});
}

std::optional<double> boundedCeilingKbps(std::optional<double> ownerCeiling,
                                         const std::optional<GuestTransportObservation>& g, double now) {
    if (!ownerCeiling || !std::isfinite(*ownerCeiling) || *ownerCeiling < kLowestCeilingKbps) return std::nullopt;
    if (!g || !fresh(g->at, now)) return std::nullopt;
    if (!nonNegative(g->totalKbps)) return std::nullopt;
    if (!g->capacityKbps || !std::isfinite(*g->capacityKbps) || *g->capacityKbps < kLowestCeilingKbps) {
        return std::nullopt;
    }
    // The guest's round trips and pacer delay may be absent, unlike the owner's above; a present
    // value must still be valid.
    if (g->rttMs && !nonNegative(*g->rttMs)) return std::nullopt;
    if (g->baselineRTTMs && !nonNegative(*g->baselineRTTMs)) return std::nullopt;
    if (g->rttMs && g->baselineRTTMs && queueBuilding(*g->rttMs, *g->baselineRTTMs)) return std::nullopt;
    if (g->pacerDelayMs && !(nonNegative(*g->pacerDelayMs) && *g->pacerDelayMs < 50)) return std::nullopt;
    return std::min({*ownerCeiling, *g->capacityKbps, kHighestCeilingKbps});
}

}  // namespace morlane::GuestBudgetPolicy
