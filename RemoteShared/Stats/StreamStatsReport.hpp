#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Foundation/Json.hpp"
#include "RemoteShared/Records/BusyState.hpp"
#include "RemoteShared/Records/CaptureRegion.hpp"
#include "RemoteShared/Records/HostStreamSummary.hpp"
#include "RemoteShared/Records/LadderState.hpp"
#include "RemoteShared/Records/LegibilitySummary.hpp"
#include "RemoteShared/Records/TransportUsage.hpp"
#include "RemoteShared/Records/VideoEncoderEvidence.hpp"
#include "RemoteShared/Stats/FrameTimingDrains.hpp"
#include "RemoteShared/Stats/HostFrameTimingLog.hpp"
#include "RemoteShared/Stats/SenderQueueEstimate.hpp"
#include "RemoteShared/Stats/StreamCounterSnapshot.hpp"
#include "RemoteShared/Stats/StreamStatsSample.hpp"

namespace morlane {

namespace statsfield {
using Text = std::optional<std::string>;
using Int = std::optional<std::int64_t>;
using UInt = std::optional<std::uint64_t>;
using Real = std::optional<double>;
using Flag = std::optional<bool>;
using Region = std::optional<CaptureRegion>;
using Busy = std::optional<BusyState>;
using Ladder = std::optional<LadderState>;
using Evidence = std::optional<VideoEncoderEvidence>;
using Legibility = std::optional<LegibilitySummary>;
using Summary = std::optional<HostStreamSummary>;
using Usage = std::optional<TransportUsage>;
}  // namespace statsfield

// The report's fields after `role`, in declaration order, which is also the order of the JSON
// form. This one list declares the members and drives equality, encoding and decoding.
// Units are in the names (Ms milliseconds, Kbps 1000 bit/s, FPS frames per second, S seconds).
#define MORLANE_STREAM_STATS_REPORT_FIELDS(X) \
    X(Text, route) \
    X(Text, routeDetail) \
    X(Text, codec) \
    X(Text, h264ProfileLevel) \
    X(Int, captureMaximumDimension) \
    X(Real, captureFPS) \
    X(Real, captureIdleFPS) \
    X(Real, uniqueSourceFPS) \
    X(Real, captureResendFPS) \
    X(Real, pushedFPS) \
    X(Int, pushSkipped) \
    X(Real, sourceFPS) \
    X(Real, encodedFPS) \
    X(Real, sentFPS) \
    X(Real, encodeMs) \
    X(Real, qpAverage) \
    X(Text, encoderImplementation) \
    X(Flag, powerEfficientEncoder) \
    X(Text, qualityLimitation) \
    X(Int, sentWidth) \
    X(Int, sentHeight) \
    X(Real, sentKbps) \
    X(Real, targetKbps) \
    X(Usage, transportUsage) \
    X(Real, availableOutgoingKbps) \
    X(Int, keyFrames) \
    X(Int, nackReceived) \
    X(Int, pliReceived) \
    X(Real, remoteLossPercent) \
    X(Real, rtcpRttMs) \
    X(Real, rtcpRttMeasurements) \
    X(Real, receivedFPS) \
    X(Real, decodedFPS) \
    X(Real, uniqueDecodedFPS) \
    X(Int, framesDropped) \
    X(Real, receivedKbps) \
    X(Real, decodeMs) \
    X(Real, jitterBufferMs) \
    X(Real, jitterBufferTargetMs) \
    X(Real, processingMs) \
    X(Real, packetLossPercent) \
    X(Int, freezes) \
    X(Text, decoderImplementation) \
    X(Flag, powerEfficientDecoder) \
    X(Int, receivedWidth) \
    X(Int, receivedHeight) \
    X(Real, renderedFPS) \
    X(Real, renderGapMedianMs) \
    X(Real, renderGapP90Ms) \
    X(Real, renderGapMaxMs) \
    X(Real, rttMs) \
    X(Real, rttSampleMs) \
    X(Int, hostFramesEncodedTotal) \
    X(Int, framesArrivedAtMark) \
    X(Real, frameMarkAt) \
    X(Real, frameHealthPercent) \
    X(Text, connectionQuality) \
    X(Int, qualityMeasuredWindows) \
    X(Int, qualityPoorEntries) \
    X(Real, rttStdDevMs) \
    X(UInt, inputBufferedBytes) \
    X(UInt, inputBufferedPeakBytes) \
    X(Int, coalescedMoves) \
    X(Real, captureLatencyMs) \
    X(Real, captureLatencyP90Ms) \
    X(Real, captureGapP90Ms) \
    X(Real, captureGapMaxMs) \
    X(Int, droppedBeforeEncode) \
    X(Real, pacerDelayMs) \
    X(Int, retransmittedPackets) \
    X(Real, maxKbps) \
    X(Text, tuning) \
    X(Real, assemblyMs) \
    X(Real, presentedFPS) \
    X(Int, supersededFrames) \
    X(Real, supersededPerSecond) \
    X(Real, presentLatencyMs) \
    X(Real, presentLatencyP90Ms) \
    X(Real, presentGapP90Ms) \
    X(Int, displayMaxFPS) \
    X(Real, decodeVTP95Ms) \
    X(Int, decodeVTSamples) \
    X(Real, ownershipDelayP99Ms) \
    X(Int, ownershipDelaySamples) \
    X(Real, deliveryDelayP99Ms) \
    X(Int, deliveryDelaySamples) \
    X(Real, decodedToPresentedP95Ms) \
    X(Int, decodedToPresentedSamples) \
    X(Real, deliveryToPresentedP95Ms) \
    X(Int, deliveryToPresentedSamples) \
    X(Real, drawableAcquireP99Ms) \
    X(Int, drawableAcquireSamples) \
    X(Real, rendererFenceWaitP99Ms) \
    X(Int, rendererFenceWaitSamples) \
    X(Real, displayLinkIntervalP95Ms) \
    X(Int, displayLinkIntervalSamples) \
    X(Real, leadingMotionLatencyP95Ms) \
    X(Int, leadingMotionLatencySamples) \
    X(Real, displayLinkIntervalP50Ms) \
    X(Real, displayLinkAt120Share) \
    X(Summary, host) \
    X(Real, hostSummaryAgeMs) \
    X(Int, markerFrames) \
    X(Real, markerDistinctFPS) \
    X(Int, glassSamples) \
    X(Real, glassP50Ms) \
    X(Real, glassP95Ms) \
    X(Real, glassP99Ms) \
    X(Real, glassMaxMs) \
    X(Real, clockOffsetMs) \
    X(Real, clockUncertaintyMs) \
    X(Int, clockSamples) \
    X(Real, presentedIntervalP50Ms) \
    X(Real, presentedIntervalP90Ms) \
    X(Real, presentedIntervalMinMs) \
    X(Real, presentedAt120Share) \
    X(Real, inputToPhotonP50Ms) \
    X(Real, inputToPhotonP95Ms) \
    X(Int, inputToPhotonSamples) \
    X(Legibility, legibility) \
    X(Real, encodeLatencyMs) \
    X(Real, encodeLatencyP90Ms) \
    X(Real, encodeLatencyMaxMs) \
    X(Real, encodeVTP90Ms) \
    X(Int, encodeInFlightMax) \
    X(Int, encodeBytesP50) \
    X(Int, keyFrameBytesMax) \
    X(Int, rateUpdates) \
    X(Real, encoderSessionAgeS) \
    X(Int, encoderDropped) \
    X(Int, encoderDeliveryDrops) \
    X(Int, encoderSilentDrops) \
    X(Int, encoderSubmitted) \
    X(Int, encoderSuperseded) \
    X(Int, encoderRetired) \
    X(Int, encoderOutputs) \
    X(Evidence, encoderEvidence) \
    X(Real, inputMainDelayP50Ms) \
    X(Real, inputMainDelayP95Ms) \
    X(Real, inputMainDelayMaxMs) \
    X(Real, inputPostP95Ms) \
    X(Int, inputEvents) \
    X(Real, phoneSendToArrivalP50Ms) \
    X(Real, phoneSendToArrivalP95Ms) \
    X(Real, phoneSendToArrivalMaxMs) \
    X(Real, phoneSendToArrivalUncertaintyMs) \
    X(Int, phoneSendToArrivalSamples) \
    X(Int, targetFPS) \
    X(Real, displayRefreshHz) \
    X(Text, captureDisplay) \
    X(Real, captureGapMedianMs) \
    X(Int, thermalState) \
    X(Flag, lowPowerMode) \
    X(Ladder, ladder) \
    X(Busy, busy) \
    X(Region, captureRegion) \
    X(Real, sharpness) \
    X(Text, transportPriorityRequested) \
    X(Real, bweCeilingKbps) \
    X(Flag, lanCeilingApplied) \
    X(Flag, lanTrusted) \
    X(Real, lanFloorKbps) \
    X(Real, senderQueueMs) \
    X(Real, networkQueueMs) \
    X(Real, backlogDrainMs) \
    X(Text, senderQueueGovernor) \
    X(Real, frameHostP50Ms) \
    X(Real, frameHostP95Ms) \
    X(Real, frameHostMaxMs) \
    X(Real, frameToPhoneP50Ms) \
    X(Real, frameToPhoneP95Ms) \
    X(Real, frameToPhoneMaxMs) \
    X(Int, frameTimedCount) \
    X(Flag, frameJoinLocked) \
    X(Int, exactDecoded) \
    X(Int, exactPresented) \
    X(Int, exactUniqueSources) \
    X(Int, exactResends) \
    X(Int, exactTimed) \
    X(Int, exactMissingClock) \
    X(Real, exactSourceToDecodeP50Ms) \
    X(Real, exactSourceToDecodeP95Ms) \
    X(Real, exactSourceToPresentP50Ms) \
    X(Real, exactSourceToPresentP95Ms) \
    X(Real, exactClockUncertaintyMs)

// The measurements of one statistics interval of one peer connection. `role` says which side
// made it ("host" or "phone"); every other field is optional and absent when not measured.
struct StreamStatsReport {
    std::string role;
#define MORLANE_DECLARE_STATS_FIELD(type, name) statsfield::type name;
    MORLANE_STREAM_STATS_REPORT_FIELDS(MORLANE_DECLARE_STATS_FIELD)
#undef MORLANE_DECLARE_STATS_FIELD

    StreamStatsReport() = default;
    // Builds the report of the interval that ends with `current`: identity, codec and the
    // current values always; rates and per-unit values only with an earlier `previous`; the
    // peer's own counters when `counters` is given.
    StreamStatsReport(std::string role, const std::optional<StreamStatsSample>& previous,
                      const StreamStatsSample& current, const std::optional<StreamCounterSnapshot>& counters);

    // "QBSTATS " and the JSON form with sorted keys and "/" unescaped; "QBSTATS {}" when the
    // report cannot be encoded (a NaN or infinite real).
    std::string logLine() const;

    // Present fields only, in field order. Reals are put in as they are, so writing the
    // document fails (JsonEncodeError) when one is NaN or infinite.
    Json toJson() const;
    // `role` required; every other key optional (null reads as absent); unknown keys ignored;
    // values taken as written. Throws JsonDecodeError.
    static StreamStatsReport fromJson(const Json& json);

    // The bounded summary the host sends to the phone for this interval.
    HostStreamSummary hostSummary() const;

    // Frame-timing merges: values rounded to tenths, non-finite ones absent.
    void applyHostFrameTiming(const HostFrameTimingLog::Drain& drain);
    void applyPhoneFrameTiming(const FrameTimingReceiverDrain& drain);
    void applyExactVideoTiming(const ExactVideoTimingDrain& drain);

    // Every field equal; absent equals absent; reals by IEEE comparison.
    bool operator==(const StreamStatsReport& other) const;

    // The "profile-level-id" parameter of an SDP format-parameter line.
    static std::optional<std::string> profileLevel(std::string_view fmtpLine);
    // The longest prefix of whole characters whose UTF-8 form fits in `bytes`.
    static std::string truncated(std::string_view text, std::int64_t bytes);
    // x rounded to one decimal, halves away from zero; absent when x is not finite.
    static std::optional<double> roundedToTenth(double x);
};

// Applies the host frame timing of an interval to a held summary.
void applyFrameTiming(HostStreamSummary& summary, const HostFrameTimingLog::Drain& drain);

}  // namespace morlane
