/*
 * Gathers a peer's streaming measurements into one state behind a mutex and reduces them to a
 * StreamCounterSnapshot per interval. Recording methods filter their input, then raise counters or
 * add to sample windows. drain() copies the counters, empties the windows into percentiles and
 * resets the interval's parts, all under one lock, so a recorded event falls wholly into one
 * interval. Running totals, the last source display time and the clock estimate outlive a drain.
 */
#include "RemoteShared/Stats/StreamCounters.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <string>

#include "Foundation/Log.hpp"

namespace morlane {

namespace {

const Log& sessionLog() {
    // Built on first use, which C++ makes thread-safe, so it does not depend on the order of
    // static initialisation.
    static const Log log("session");
    return log;
}

double hostMillis(const Clock& clock) {
    return std::chrono::duration<double, std::milli>(clock.uptime()).count();
}

// Both bounds are included, so a delay of exactly 0 passes.
bool within(double value, double low, double high) {
    return std::isfinite(value) && value >= low && value <= high;
}

std::optional<std::int64_t> presentWhenPositive(std::int64_t count) {
    if (count < 1) return std::nullopt;
    return count;
}

// The casts keep the fraction: 30 of 60 gives 0.5, where integer division would give 0.
std::optional<double> share(std::int64_t numerator, std::int64_t denominator) {
    if (denominator < 1) return std::nullopt;
    return static_cast<double>(numerator) / static_cast<double>(denominator);
}

}  // namespace

StreamCounters::StreamCounters(bool phoneRenderTimingEnabled, const Clock& clock) : clock_(clock) {
    state_.phoneRenderTimingEnabled = phoneRenderTimingEnabled;
    // The first drain measures its interval from here, so the times passed to drain() must be
    // seconds on this same clock.
    state_.startedAt = clock_.uptimeSeconds();
    // One slot above the limit, because rendered() appends before it removes the oldest; the
    // vector then never has to grow.
    state_.recentDecodedRtp.reserve(kRecentRtpLimit + 1);
}

void StreamCounters::captured(bool idle, std::optional<double> displayLatencyMs,
                              std::optional<double> displayTimeMs, double at) {
    std::lock_guard guard(lock_);
    auto& s = state_;
    // Idle callbacks return before the cadence, so they do not split a gap: frames at 1.000 s and
    // 1.050 s with an idle call between them give one gap of 50 ms.
    if (idle) {
        s.snapshot.captureIdleFrames += 1;
        return;
    }
    s.snapshot.captureFrames += 1;
    // The mark works once. The first frame at or after it logs the delay and clears it; an earlier
    // frame leaves it waiting.
    if (s.resumeCaptureBeganAt && at >= *s.resumeCaptureBeganAt) {
        const double began = *s.resumeCaptureBeganAt;
        s.resumeCaptureBeganAt.reset();
        const auto ms = static_cast<long long>(std::llround((at - began) * 1000.0));
        sessionLog().info("host resume to first capture callback {} ms", {pub(std::to_string(ms))});
    }
    s.captureCadence.record(at);
    if (displayLatencyMs && std::isfinite(*displayLatencyMs) && *displayLatencyMs >= 0) {
        s.captureLatency.record(*displayLatencyMs);
    }
    if (displayTimeMs && std::isfinite(*displayTimeMs) && *displayTimeMs > 0) {
        // The cadence window takes seconds and multiplies by 1000 itself, so the milliseconds are
        // converted first.
        s.captureDisplayCadence.record(*displayTimeMs / 1000.0);
        // Only a strictly later display time is a new source frame: 100, 100 and 116 ms count as
        // two. The mark survives drains, so a repeat just after a drain is not counted as new.
        if (!s.lastSourceDisplayMs || *s.lastSourceDisplayMs < *displayTimeMs) {
            s.lastSourceDisplayMs = *displayTimeMs;
            s.snapshot.uniqueSourceFrames += 1;
        }
    }
}

void StreamCounters::rendered(std::optional<std::uint32_t> rtp, double at) {
    std::lock_guard guard(lock_);
    auto& s = state_;
    s.snapshot.renderedFrames += 1;
    // A frame without an RTP timestamp still counts as rendered, but not as unique.
    if (rtp && std::find(s.recentDecodedRtp.begin(), s.recentDecodedRtp.end(), *rtp) ==
                   s.recentDecodedRtp.end()) {
        s.recentDecodedRtp.push_back(*rtp);
        // Dropping the oldest entry bounds the search; a timestamp that returns after being pushed
        // out counts as unique again.
        if (s.recentDecodedRtp.size() > kRecentRtpLimit) s.recentDecodedRtp.erase(s.recentDecodedRtp.begin());
        s.snapshot.uniqueDecodedFrames += 1;
    }
    // The total stops at kTotalLimit instead of growing on.
    s.arrivedFramesTotal = std::min(s.arrivedFramesTotal + 1, kTotalLimit);
    s.cadence.record(at);
}

// Both times must be host-clock milliseconds. Sent at 5,000 and arrived at 5,012 gives 12 ms; an
// arrival at 4,990 gives -10 and is dropped. The checks use only the arguments, so they run before
// the lock is taken.
void StreamCounters::phoneInputArrived(const InputSendTiming& timing, double arrivedHostMs) {
    constexpr double kClockLimit = 10'000'000'000'000.0;
    if (!within(timing.sendHostMs, 0, kClockLimit)) return;
    if (!within(timing.uncertaintyMs, 0, 1000)) return;
    if (!within(arrivedHostMs, 0, kClockLimit)) return;
    const double delay = arrivedHostMs - timing.sendHostMs;
    if (!within(delay, 0, 30'000)) return;
    std::lock_guard guard(lock_);
    state_.phoneSendToArrival.record(delay);
    // Recorded together with the delay, so both windows describe the same events.
    state_.phoneSendToArrivalUncertainty.record(timing.uncertaintyMs);
}

void StreamCounters::inputHandled(std::optional<double> mainDelayMs, double postMs) {
    std::lock_guard guard(lock_);
    // The two times are filtered separately: a missing or bad main delay does not discard the post
    // time.
    if (mainDelayMs && std::isfinite(*mainDelayMs) && *mainDelayMs >= 0) {
        state_.inputMainDelay.record(*mainDelayMs);
    }
    if (std::isfinite(postMs) && postMs >= 0) state_.inputPost.record(postMs);
}

// Holds the lock throughout, so no recording can slip in between reading a value and resetting it.
// Each window's drain also empties it, which is why a result used more than once is kept in a
// local.
StreamCounterSnapshot StreamCounters::drain(std::optional<std::uint64_t> inputBufferedBytes, double at) {
    std::lock_guard guard(lock_);
    auto& s = state_;
    StreamCounterSnapshot out = s.snapshot;
    out.interval = at - s.startedAt;

    const auto render = s.cadence.drain();
    out.renderGapMedianMs = render.p50;
    out.renderGapP90Ms = render.p90;
    out.renderGapMaxMs = render.max;
    const auto capture = s.captureCadence.drain();
    out.captureGapP90Ms = capture.p90;
    out.captureGapMaxMs = capture.max;
    // The median uses display times, while P90 and maximum use the callbacks' times.
    out.captureGapMedianMs = s.captureDisplayCadence.drain().p50;
    const auto captureLatency = s.captureLatency.drain();
    out.captureLatencyP50Ms = captureLatency.p50;
    out.captureLatencyP90Ms = captureLatency.p90;
    const auto present = s.presentLatency.drain();
    out.presentLatencyP50Ms = present.p50;
    out.presentLatencyP90Ms = present.p90;
    out.presentGapP90Ms = s.presentCadence.drain().p90;
    out.displayMaxFPS = s.displayMaxFPS;

    // Each window is drained exactly once into this array, since a second drain would find it
    // empty; percentile and sample count are then read from the same result.
    std::array<LatencyWindow::Percentiles, kAllPhoneRenderTimingMetrics.size()> phoneWindows;
    for (auto metric : kAllPhoneRenderTimingMetrics) {
        // Created empty when missing.
        phoneWindows[static_cast<std::size_t>(metric)] = s.phoneRenderWindows[metric].drainPercentiles();
    }
    auto phone = [&](PhoneRenderTimingMetric metric) -> const LatencyWindow::Percentiles& {
        return phoneWindows[static_cast<std::size_t>(metric)];
    };
    using M = PhoneRenderTimingMetric;
    out.decodeVTP95Ms = phone(M::decodeVT).p95;
    out.decodeVTSamples = presentWhenPositive(phone(M::decodeVT).count);
    out.ownershipDelayP99Ms = phone(M::ownershipDelay).p99;
    out.ownershipDelaySamples = presentWhenPositive(phone(M::ownershipDelay).count);
    out.deliveryDelayP99Ms = phone(M::deliveryDelay).p99;
    out.deliveryDelaySamples = presentWhenPositive(phone(M::deliveryDelay).count);
    out.decodedToPresentedP95Ms = phone(M::decodedToPresented).p95;
    out.decodedToPresentedSamples = presentWhenPositive(phone(M::decodedToPresented).count);
    out.deliveryToPresentedP95Ms = phone(M::deliveryToPresented).p95;
    out.deliveryToPresentedSamples = presentWhenPositive(phone(M::deliveryToPresented).count);
    out.drawableAcquireP99Ms = phone(M::drawableAcquire).p99;
    out.drawableAcquireSamples = presentWhenPositive(phone(M::drawableAcquire).count);
    out.rendererFenceWaitP99Ms = phone(M::rendererFenceWait).p99;
    out.rendererFenceWaitSamples = presentWhenPositive(phone(M::rendererFenceWait).count);
    out.displayLinkIntervalP95Ms = phone(M::displayLinkInterval).p95;
    out.displayLinkIntervalSamples = presentWhenPositive(phone(M::displayLinkInterval).count);
    out.leadingMotionLatencyP95Ms = phone(M::leadingMotionLatency).p95;
    out.leadingMotionLatencySamples = presentWhenPositive(phone(M::leadingMotionLatency).count);
    out.displayLinkIntervalP50Ms = phone(M::displayLinkInterval).p50;
    out.displayLinkAt120Share = share(s.displayLinkAt120, s.displayLinkIntervals);

    const auto glass = s.glassLatency.drainPercentiles();
    out.glassSamples = glass.count;
    out.glassP50Ms = glass.p50;
    out.glassP95Ms = glass.p95;
    out.glassP99Ms = glass.p99;
    out.glassMaxMs = glass.max;
    // The estimate is copied and kept, so it is reported again until it changes.
    if (s.clock) {
        out.clockOffsetMs = s.clock->offsetMs;
        out.clockUncertaintyMs = s.clock->uncertaintyMs;
        out.clockSamples = s.clock->samples;
    } else {
        out.clockOffsetMs.reset();
        out.clockUncertaintyMs.reset();
        out.clockSamples = 0;
    }
    const auto intervals = s.presentedIntervals.drainPercentiles();
    out.presentedIntervalP50Ms = intervals.p50;
    out.presentedIntervalP90Ms = intervals.p90;
    out.presentedIntervalMinMs = intervals.min;
    out.presentedAt120Share = share(s.presentedAt120, s.presentedIntervalCount);
    const auto photon = s.inputToPhoton.drainPercentiles();
    out.inputToPhotonP50Ms = photon.p50;
    out.inputToPhotonP95Ms = photon.p95;
    out.inputToPhotonSamples = photon.count;
    out.legibility = s.legibility;

    const auto encode = s.encodeLatency.drainPercentiles();
    // Latency samples are the sign that the encoder worked in this interval. They decide whether a
    // zero counter below is reported as 0 or left out: with samples and no drops encoderDropped is
    // 0, with neither it is absent.
    const bool encoded = encode.count >= 1;
    out.encodeLatencyP50Ms = encode.p50;
    out.encodeLatencyP90Ms = encode.p90;
    out.encodeLatencyMaxMs = encode.max;
    out.encodeVTP90Ms = s.encodeVTLatency.drainPercentiles().p90;
    out.encodeInFlightMax = encoded ? std::optional<std::int64_t>(s.encodeInFlightMax) : std::nullopt;
    const auto bytes = s.encodeBytes.drainPercentiles();
    out.encodeBytesP50.reset();
    // Converting a double outside the int64 range is undefined behaviour; 9.2e18 lies just below
    // the limit of about 9.223e18.
    if (bytes.p50 && *bytes.p50 >= -9.2e18 && *bytes.p50 <= 9.2e18) {
        out.encodeBytesP50 = static_cast<std::int64_t>(*bytes.p50);  // truncation
    }
    out.keyFrameBytesMax = presentWhenPositive(s.keyFrameBytesMax);
    out.rateUpdates = (s.rateUpdates < 1 && !encoded) ? std::nullopt : std::optional<std::int64_t>(s.rateUpdates);
    out.encoderSessionAgeS.reset();
    if (s.encoderSessionStartedMs) {
        // A start mark later than the current clock reading gives an age of 0, not a negative one.
        out.encoderSessionAgeS = std::max(0.0, (hostMillis(clock_) - *s.encoderSessionStartedMs) / 1000.0);
    }
    out.encoderDropped = (!encoded && s.encoderDropped < 1) ? std::nullopt : std::optional<std::int64_t>(s.encoderDropped);
    out.encoderDeliveryDrops = presentWhenPositive(s.encoderDeliveryDrops);
    out.encoderSilentDrops =
        (!encoded && s.encoderSilentDrops < 1) ? std::nullopt : std::optional<std::int64_t>(s.encoderSilentDrops);
    // One nonzero count publishes all four: one submission and nothing else gives 1, 0, 0, 0, so
    // the zeros can be read as measured.
    if (s.gateSubmitted >= 1 || s.gateSuperseded >= 1 || s.gateRetired >= 1 || s.gateOutputs >= 1) {
        out.encoderSubmitted = s.gateSubmitted;
        out.encoderSuperseded = s.gateSuperseded;
        out.encoderRetired = s.gateRetired;
        out.encoderOutputs = s.gateOutputs;
    } else {
        out.encoderSubmitted.reset();
        out.encoderSuperseded.reset();
        out.encoderRetired.reset();
        out.encoderOutputs.reset();
    }
    out.encoderEvidence = s.encoderEvidence;

    const auto arrival = s.phoneSendToArrival.drainPercentiles();
    out.phoneSendToArrivalP50Ms = arrival.p50;
    out.phoneSendToArrivalP95Ms = arrival.p95;
    out.phoneSendToArrivalMaxMs = arrival.max;
    out.phoneSendToArrivalSamples = presentWhenPositive(arrival.count);
    // The maximum gives the worst clock error behind the interval's delays.
    out.phoneSendToArrivalUncertaintyMs = s.phoneSendToArrivalUncertainty.drainPercentiles().max;
    const auto mainDelay = s.inputMainDelay.drainPercentiles();
    out.inputMainDelayP50Ms = mainDelay.p50;
    out.inputMainDelayP95Ms = mainDelay.p95;
    out.inputMainDelayMaxMs = mainDelay.max;
    const auto post = s.inputPost.drainPercentiles();
    out.inputPostP95Ms = post.p95;
    // Counts the post times, which are recorded even when the main delay is missing.
    out.inputEvents = presentWhenPositive(post.count);

    out.inputBufferedBytes = inputBufferedBytes;
    const auto seen = s.snapshot.inputBufferedPeakBytes;
    if (inputBufferedBytes) {
        // The current level can itself be the peak: 900 seen and 400 now gives 900, while 400 seen
        // and 900 now also gives 900.
        out.inputBufferedPeakBytes = seen ? std::max(*seen, *inputBufferedBytes) : *inputBufferedBytes;
    } else {
        out.inputBufferedPeakBytes = seen;
    }

    // The next interval starts from nothing; totals, marks and the cadences' last times stay.
    s.snapshot = StreamCounterSnapshot{};
    // These counters lie outside the snapshot, so replacing it does not clear them. A new
    // per-interval counter kept in the state needs its reset here, or it would run on into later
    // intervals.
    s.displayLinkAt120 = 0;
    s.displayLinkIntervals = 0;
    s.presentedAt120 = 0;
    s.presentedIntervalCount = 0;
    s.encodeInFlightMax = 0;
    s.keyFrameBytesMax = 0;
    s.rateUpdates = 0;
    s.encoderDropped = 0;
    s.encoderDeliveryDrops = 0;
    s.encoderSilentDrops = 0;
    s.gateSubmitted = 0;
    s.gateSuperseded = 0;
    s.gateRetired = 0;
    s.gateOutputs = 0;
    // The next interval begins exactly where this one ended, so no time is lost or counted twice.
    s.startedAt = at;
    return out;
}

// Not reset by drain(), so callers can compare readings across intervals.
std::int64_t StreamCounters::encodedFramesTotal() {
    std::lock_guard guard(lock_);
    return state_.encodedFramesTotal;
}

// Counts rendered() calls, repeated timestamps included, up to kTotalLimit.
std::int64_t StreamCounters::arrivedFramesTotal() {
    std::lock_guard guard(lock_);
    return state_.arrivedFramesTotal;
}

}  // namespace morlane
