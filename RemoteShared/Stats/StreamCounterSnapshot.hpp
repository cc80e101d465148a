/*
 * Carries the measurements of one interval as plain values with no logic but equality.
 * StreamCounters raises some counts here as events arrive, and its drain() copies the record,
 * fills in percentiles and starts a fresh one. An absent optional generally means that nothing was
 * measured, which a plain count of 0 cannot express; the rule for absence differs between fields.
 */
#pragma once

#include <cstdint>
#include <optional>

#include "RemoteShared/Records/LegibilitySummary.hpp"
#include "RemoteShared/Records/VideoEncoderEvidence.hpp"

namespace morlane {

// One statistics interval of a peer's own counters, as StreamCounters::drain returns it. The
// same record accumulates the interval's plain counts between drains; the derived fields are
// only filled by the drain. Viewer-side fields have no writer on the host and stay 0 or absent.
struct StreamCounterSnapshot {
    // Runs from the previous drain, or from the construction of StreamCounters for the first one.
    double interval = 0;  // seconds
    std::int64_t captureFrames = 0;
    std::int64_t captureIdleFrames = 0;
    // Counts captures whose display time is later than the latest one seen, also across drains, so
    // a repeated display time is not counted again.
    std::int64_t uniqueSourceFrames = 0;
    std::int64_t captureResends = 0;
    std::int64_t pushedFrames = 0;
    std::int64_t pushSkipped = 0;
    std::int64_t renderedFrames = 0;
    // Counts RTP timestamps not among the recently remembered ones; a timestamp rendered twice
    // adds 2 to renderedFrames but 1 here.
    std::int64_t uniqueDecodedFrames = 0;
    std::optional<double> renderGapMedianMs;
    std::optional<double> renderGapP90Ms;
    std::optional<double> renderGapMaxMs;
    std::optional<std::uint64_t> inputBufferedBytes;
    // The higher of the peak noted during the interval and the level passed to the drain.
    std::optional<std::uint64_t> inputBufferedPeakBytes;
    std::int64_t coalescedMoves = 0;
    std::optional<double> captureLatencyP50Ms;
    std::optional<double> captureLatencyP90Ms;
    std::optional<double> captureGapP90Ms;
    std::optional<double> captureGapMaxMs;
    // Taken from the frames' display times, while the P90 and maximum above come from capture
    // times, so the three do not describe one distribution.
    std::optional<double> captureGapMedianMs;
    std::int64_t presentedFrames = 0;
    std::int64_t supersededFrames = 0;
    std::optional<double> presentLatencyP50Ms;
    std::optional<double> presentLatencyP90Ms;
    std::optional<double> presentGapP90Ms;
    // Carried over from drain to drain, not measured per interval.
    std::optional<std::int64_t> displayMaxFPS;
    std::optional<double> decodeVTP95Ms;
    // Absent, not 0, when the window had no samples; the other render-window sample counts follow
    // the same rule.
    std::optional<std::int64_t> decodeVTSamples;
    std::optional<double> ownershipDelayP99Ms;
    std::optional<std::int64_t> ownershipDelaySamples;
    std::optional<double> deliveryDelayP99Ms;
    std::optional<std::int64_t> deliveryDelaySamples;
    std::optional<double> decodedToPresentedP95Ms;
    std::optional<std::int64_t> decodedToPresentedSamples;
    std::optional<double> deliveryToPresentedP95Ms;
    std::optional<std::int64_t> deliveryToPresentedSamples;
    std::optional<double> drawableAcquireP99Ms;
    std::optional<std::int64_t> drawableAcquireSamples;
    std::optional<double> rendererFenceWaitP99Ms;
    std::optional<std::int64_t> rendererFenceWaitSamples;
    std::optional<double> displayLinkIntervalP95Ms;
    std::optional<std::int64_t> displayLinkIntervalSamples;
    std::optional<double> leadingMotionLatencyP95Ms;
    std::optional<std::int64_t> leadingMotionLatencySamples;
    std::optional<double> displayLinkIntervalP50Ms;
    std::optional<double> displayLinkAt120Share;
    std::int64_t markerFrames = 0;
    std::int64_t markerDistinct = 0;
    // Set by each drain, so here an interval without samples reads 0.
    std::optional<std::int64_t> glassSamples;
    std::optional<double> glassP50Ms;
    std::optional<double> glassP95Ms;
    std::optional<double> glassP99Ms;
    std::optional<double> glassMaxMs;
    // The latest clock estimate, which outlives a drain; several intervals can show the same one.
    std::optional<double> clockOffsetMs;
    std::optional<double> clockUncertaintyMs;
    std::int64_t clockSamples = 0;
    std::optional<double> presentedIntervalP50Ms;
    std::optional<double> presentedIntervalP90Ms;
    std::optional<double> presentedIntervalMinMs;
    std::optional<double> presentedAt120Share;
    std::optional<double> inputToPhotonP50Ms;
    std::optional<double> inputToPhotonP95Ms;
    std::int64_t inputToPhotonSamples = 0;
    std::optional<LegibilitySummary> legibility;
    std::optional<double> encodeLatencyP50Ms;
    std::optional<double> encodeLatencyP90Ms;
    std::optional<double> encodeLatencyMaxMs;
    std::optional<double> encodeVTP90Ms;
    // Present only when the interval has an encode latency sample.
    std::optional<std::int64_t> encodeInFlightMax;
    std::optional<std::int64_t> encodeBytesP50;
    std::int64_t encodedBytes = 0;
    std::optional<std::int64_t> keyFrameBytesMax;
    // Reads 0 when frames were encoded without an update, and is absent when there was neither.
    std::optional<std::int64_t> rateUpdates;
    std::optional<double> encoderSessionAgeS;
    std::optional<std::int64_t> encoderDropped;
    // Absent at 0 even if frames were encoded, unlike encoderDropped and encoderSilentDrops.
    std::optional<std::int64_t> encoderDeliveryDrops;
    std::optional<std::int64_t> encoderSilentDrops;
    // This and the superseded, retired and output counts are present or absent together.
    std::optional<std::int64_t> encoderSubmitted;
    std::optional<std::int64_t> encoderSuperseded;
    std::optional<std::int64_t> encoderRetired;
    std::optional<std::int64_t> encoderOutputs;
    std::optional<VideoEncoderEvidence> encoderEvidence;
    std::optional<double> inputMainDelayP50Ms;
    std::optional<double> inputMainDelayP95Ms;
    std::optional<double> inputMainDelayMaxMs;
    std::optional<double> inputPostP95Ms;
    // The number of post-time samples kept, so it cannot exceed the window's capacity of 2048.
    std::optional<std::int64_t> inputEvents;
    std::optional<double> phoneSendToArrivalP50Ms;
    std::optional<double> phoneSendToArrivalP95Ms;
    std::optional<double> phoneSendToArrivalMaxMs;
    // The largest uncertainty among the interval's samples, not a median.
    std::optional<double> phoneSendToArrivalUncertaintyMs;
    std::optional<std::int64_t> phoneSendToArrivalSamples;

    bool operator==(const StreamCounterSnapshot&) const = default;
};

}  // namespace morlane
