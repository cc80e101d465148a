/*
 * Decides how much bulk data may leave beside the video by refilling a token bucket at a rate
 * recomputed from the last observation. permits fills a measuring window with bytes, sends, queue
 * refusals and buffer levels; observe closes that window, turns it into a measured rate and moves
 * the probe rate up or down by it. Until the first observation, and again after end, there is no
 * admission rate, so permits refuses. The private helpers run with lock_ already held and must not
 * take it again.
 */
#include "RemoteShared/Media/MediaResourceBudget.hpp"

#include <algorithm>
#include <cmath>

namespace morlane {

namespace {

constexpr double kObservationGapSeconds = 3;
constexpr double kRttHistorySeconds = 15;
constexpr double kGuestFreshSeconds = 2;
constexpr std::int64_t kMaximumGuests = 2;
constexpr std::size_t kNormalMessage = 16384;
constexpr std::size_t kMinimumMessage = 2048;
constexpr std::size_t kLargeMessage = 65536;
constexpr std::size_t kNormalQueue = 32768;
constexpr std::size_t kFastQueue = 2097152;
constexpr double kFastRefill = 25000000;
constexpr double kFastBurst = 750000;
constexpr std::uint64_t kBufferPressureBytes = 16384;

bool usableRate(std::optional<double> kbps) { return kbps && std::isfinite(*kbps) && *kbps >= 0; }

}  // namespace

MediaResourceBudget::MediaResourceBudget(bool fastLane) : fastLaneEnabled_(fastLane) {}

// The lowest round trip in the kept history stands for the path without queues; none while the
// history is empty.
std::optional<double> MediaResourceBudget::baselineRTT() const {
    std::optional<double> lowest;
    for (const auto& sample : rttSamples_) {
        if (!lowest || sample.ms < *lowest) lowest = sample.ms;
    }
    return lowest;
}

std::optional<double> MediaResourceBudget::admissionRate(double at) const {
    if (ended_ || !observation_) return std::nullopt;
    MediaCapacityObservation observation = *observation_;
    // Guests share the uplink, so their rate is added to the whole transport rate before the
    // policy sees it: 8000 in total and 3000 from guests count as 11000. A stale, future or
    // unusable guest report leaves the rate unknown, which stops bulk data.
    if (guests_.count >= 1) {
        const bool fresh = std::isfinite(guests_.at) && guests_.at <= at && at - guests_.at < kGuestFreshSeconds;
        if (guests_.count > kMaximumGuests || !fresh || !usableRate(guests_.kbps) || !observation.capacityKbps ||
            !usableRate(observation.totalTransportKbps)) {
            return std::nullopt;
        }
        observation.videoKbps = *observation.totalTransportKbps + *guests_.kbps;
    }
    return BulkAdmissionPolicy::bytesPerSecond(observation, at, baselineRTT());
}

// A true result proves that observation_ is present, which onFastLane relies on when it
// dereferences it.
bool MediaResourceBudget::fastLanePreconditions(double at) const {
    return fastLaneEnabled_ && !ladderSteppedDown_ && guests_.count == 0 && observation_ &&
           admissionRate(at).has_value();
}

bool MediaResourceBudget::onFastLane(double at) const {
    return fastLanePreconditions(at) && BulkAdmissionPolicy::qualifiesForFastLane(*observation_, baselineRTT());
}

void MediaResourceBudget::observe(const MediaCapacityObservation& incoming) {
    MutexLock guard(lock_);
    if (ended_) return;
    MediaCapacityObservation kept = incoming;
    const bool sameRoute =
        observation_ && observation_->route == incoming.route && observation_->routeDetail == incoming.routeDetail;
    // Also true for the first observation. History, credit and probe describe one path, so a new
    // route starts with an empty bucket and earns from this moment.
    if (!sameRoute) {
        rttSamples_.clear();
        tokens_ = 0;
        lastCredit_ = incoming.at;
        lastBuffered_.reset();
        probe_ = BulkRateProbe::forRoute(incoming.route);
    } else {
        const double dt = incoming.at - observation_->at;
        const bool usable = dt > 0 && dt <= kObservationGapSeconds;
        double measured = 0;
        if (usable) {
            // What left is what was admitted plus the fall in the buffer. With 100000 bytes
            // admitted and a buffer going from 20000 to 10000, 110000 bytes left; over one second
            // that is 880 kbit/s.
            const double moved = static_cast<double>(windowAdmittedBytes_) +
                                 static_cast<double>(windowStartBuffered_) -
                                 static_cast<double>(lastBuffered_.value_or(0));
            measured = std::max(0.0, moved) * 8 / 1000 / dt;
        }
        const std::uint64_t attempts = windowAdmittedSends_ + windowQueueRefusals_;
        // More than half must be refused: 3 of 5 attempts is pressure, 2 of 4 is not.
        const bool refusalPressure =
            attempts >= 1 && static_cast<double>(windowQueueRefusals_) / static_cast<double>(attempts) > 0.5;
        const bool bufferPressure = windowMinimumBuffered_ && *windowMinimumBuffered_ >= kBufferPressureBytes;
        if (probe_ && usable && std::isfinite(measured) && measured >= 0) {
            auto& p = *probe_;
            const auto baseline = baselineRTT();
            const auto sample = incoming.rttSampleMs;
            if (refusalPressure || bufferPressure) {
                // Halves the probe, but not below its floor or 85 percent of what got through, and
                // does not raise it. From 10000 with 8000 measured and a low floor it becomes
                // 6800.
                p.kbps = std::min(p.kbps, std::max({p.floorKbps, p.kbps / 2, 0.85 * measured}));
            } else if (measured < 0.1 * p.kbps) {
                // Hardly any bulk traffic ran, so a rate above the start rate is no longer proven
                // and falls back towards it by halves; a rate at or below it stays.
                p.kbps = std::max(p.kbps / 2, std::min(p.kbps, p.startKbps));
            } else if (!sample || !std::isfinite(*sample) || *sample < 0) {
                // no round trip to judge by
            } else if (baseline && std::isfinite(*baseline) &&
                       *sample - *baseline > std::clamp(*baseline / 2, 10.0, 50.0)) {
                // The allowed rise is half the baseline, held between 10 and 50 ms. At a baseline
                // of 30 ms, 45 passes and 46 halves the rate.
                p.kbps = std::max(p.floorKbps, p.kbps / 2);
            } else if (measured >= 0.7 * p.kbps) {
                // Grows by half when the traffic used at least 70 percent of the probe rate;
                // between 10 and 70 percent it stays.
                p.kbps = std::min(1.5 * p.kbps, p.ceilingKbps);
            }
        }
        if (incoming.totalTransportKbps) {
            kept.bulkKbps = usable ? std::optional(1.08 * measured) : std::nullopt;
        }
    }

    // No permits call read the buffers in this window, so the old level is too stale to start the
    // next one from.
    if (!windowMinimumBuffered_) {
        lastBuffered_.reset();
        windowStartBuffered_ = 0;
    } else {
        windowStartBuffered_ = lastBuffered_.value_or(0);
    }
    windowAdmittedBytes_ = windowAdmittedSends_ = windowQueueRefusals_ = 0;
    windowMinimumBuffered_.reset();

    // Done after the probe step, so that a new sample is judged against earlier round trips and
    // not against itself.
    std::erase_if(rttSamples_, [&](const RttSample& s) { return incoming.at - s.at >= kRttHistorySeconds; });
    for (const auto& ms : {incoming.rttMs, incoming.rttSampleMs}) {
        if (ms && std::isfinite(*ms) && *ms >= 0) rttSamples_.push_back(RttSample{incoming.at, *ms});
    }

    kept.probeKbps = probe_ ? std::optional(probe_->kbps) : std::nullopt;
    observation_ = kept;
}

void MediaResourceBudget::observeGuests(std::int64_t count, std::optional<double> kbps, double at) {
    MutexLock guard(lock_);
    if (ended_) return;
    const bool newUsable = count <= kMaximumGuests && std::isfinite(at) && usableRate(kbps);
    const bool keptUsable = guests_.count == 0 || (guests_.count <= kMaximumGuests && std::isfinite(guests_.at) &&
                                                   usableRate(guests_.kbps));
    const bool faster = newUsable && keptUsable && guests_.kbps && *kbps > *guests_.kbps;
    // Saved credit was earned under a lower or different guest load, so it is dropped. The same
    // count with an equal or lower usable rate keeps it.
    if (count != guests_.count || (count > 0 && (!newUsable || !keptUsable || faster))) {
        tokens_ = 0;
        lastCredit_ = at;
    }
    guests_ = GuestReport{count, at, kbps};
}

void MediaResourceBudget::end() {
    MutexLock guard(lock_);
    ended_ = true;
    observation_.reset();
    tokens_ = 0;
    lastCredit_.reset();
    probe_.reset();
}

std::size_t MediaResourceBudget::messageBytes(double at) {
    MutexLock guard(lock_);
    if (onFastLane(at) && peerTakesLargeMessages_) return kLargeMessage;
    const auto rate = admissionRate(at);
    if (!rate || !std::isfinite(*rate) || *rate <= 0) return kNormalMessage;
    // Fifty milliseconds' worth of the rate, then clamped: 100000 bytes per second gives 5000, and
    // 1000000 gives the 16384 limit.
    const double fifty = std::trunc(*rate * 0.05);
    return static_cast<std::size_t>(
        std::clamp(fifty, static_cast<double>(kMinimumMessage), static_cast<double>(kNormalMessage)));
}

std::size_t MediaResourceBudget::queueBytes(double at) {
    MutexLock guard(lock_);
    return onFastLane(at) ? kFastQueue : kNormalQueue;
}

// Empties the bucket and restarts the clock, so time spent in an unknown or invalid state earns no
// credit.
bool MediaResourceBudget::refuseAndReset(double at) {
    tokens_ = 0;
    lastCredit_ = at;
    return false;
}

bool MediaResourceBudget::permits(std::size_t bytes, double at, std::optional<std::uint64_t> controlBuffered,
                                  std::optional<std::uint64_t> bulkBuffered) {
    MutexLock guard(lock_);
    // A time that is not a number would poison the bucket for good.
    if (!std::isfinite(at)) return false;
    const bool fast = onFastLane(at);
    const std::size_t sizeLimit = fast && peerTakesLargeMessages_ ? kLargeMessage : kNormalMessage;
    const std::size_t bufferLimit = fast ? kFastQueue : kNormalQueue;
    if (bytes < 1 || bytes > sizeLimit) return refuseAndReset(at);
    const auto rate = admissionRate(at);
    if (!controlBuffered || !bulkBuffered || !rate || !lastCredit_ || !std::isfinite(*lastCredit_) ||
        *lastCredit_ > at) {
        return refuseAndReset(at);
    }
    // Waiting input goes first. The elapsed time earns nothing, but the tokens already saved stay.
    if (*controlBuffered > 0) {
        lastCredit_ = at;
        return false;
    }
    double refill = *rate;
    double cap = std::max(0.03 * *rate, 16384.0);
    // A rate already above the fast refill keeps its own larger refill and burst.
    if (fast && *rate <= kFastRefill) {
        refill = kFastRefill;
        cap = kFastBurst;
    }
    // At most one second is credited however long the pause was, and the cap bounds the burst.
    tokens_ = std::min(tokens_ + std::min(at - *lastCredit_, 1.0) * refill, cap);
    lastCredit_ = at;
    const std::uint64_t buffered = *bulkBuffered;
    // Recorded before the token test, so attempts short of tokens still show observe how full the
    // buffers were.
    windowMinimumBuffered_ = std::min(windowMinimumBuffered_.value_or(buffered), buffered);
    lastBuffered_ = buffered;

    const double n = static_cast<double>(bytes);
    if (tokens_ < n) return false;
    // The first comparison keeps the unsigned subtraction from wrapping. A refusal here leaves the
    // tokens untouched.
    if (buffered > bufferLimit || bufferLimit - buffered < bytes) {
        ++windowQueueRefusals_;
        return false;
    }
    tokens_ -= n;
    windowAdmittedBytes_ += bytes;
    ++windowAdmittedSends_;
    return true;
}

void MediaResourceBudget::remoteDescriptionApplied(std::string_view sdp) {
    setPeerTakesLargeMessages(BulkAdmissionPolicy::takesLargeMessages(sdp));
}

void MediaResourceBudget::setLadderSteppedDown(bool steppedDown) {
    MutexLock guard(lock_);
    ladderSteppedDown_ = steppedDown;
}

void MediaResourceBudget::setPeerTakesLargeMessages(bool large) {
    MutexLock guard(lock_);
    peerTakesLargeMessages_ = large;
}

std::optional<MediaCapacityObservation> MediaResourceBudget::lastObservation() {
    MutexLock guard(lock_);
    return observation_;
}

}  // namespace morlane
