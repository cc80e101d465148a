#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Foundation/Json.hpp"
#include "RemoteShared/Records/BusyState.hpp"
#include "RemoteShared/Records/CaptureRegion.hpp"
#include "RemoteShared/Records/FrameTimingRecords.hpp"
#include "RemoteShared/Records/LadderState.hpp"
#include "RemoteShared/Video/VideoEncoderEvidence.hpp"

namespace morlane {

// The host's bounded digest of one statistics interval, sent to the phone. Every field is
// optional; an absent field means the interval has no value for it.
struct HostStreamSummary {
    std::optional<double> captureFPS;
    std::optional<double> captureLatencyMs;
    std::optional<double> captureGapP90Ms;
    std::optional<double> captureGapMaxMs;
    std::optional<std::int64_t> pushSkipped;
    std::optional<std::int64_t> droppedBeforeEncode;
    std::optional<double> encodedFPS;
    std::optional<double> encodeMs;
    std::optional<double> pacerDelayMs;
    std::optional<double> sentFPS;
    std::optional<double> sentKbps;
    std::optional<double> targetKbps;
    std::optional<double> maxKbps;
    std::optional<double> qpAverage;
    std::optional<std::int64_t> sentWidth;
    std::optional<std::int64_t> sentHeight;
    std::optional<std::string> encoder;
    std::optional<bool> hardwareEncoder;
    std::optional<std::string> qualityLimitation;
    std::optional<double> encodeLatencyMs;
    std::optional<double> encodeLatencyP90Ms;
    std::optional<std::int64_t> encodeInFlightMax;
    std::optional<std::int64_t> encodeBytesP50;
    std::optional<std::int64_t> keyFrameBytesMax;
    std::optional<std::int64_t> rateUpdates;
    std::optional<double> encoderSessionAgeS;
    std::optional<std::int64_t> encoderDropped;
    std::optional<std::int64_t> encoderDeliveryDrops;
    std::optional<std::int64_t> encoderSilentDrops;
    std::optional<VideoEncoderEvidence> encoderEvidence;
    std::optional<std::int64_t> encoderSubmitted;
    std::optional<std::int64_t> encoderSuperseded;
    std::optional<std::int64_t> encoderRetired;
    std::optional<std::int64_t> encoderOutputs;
    std::optional<double> inputMainDelayP50Ms;
    std::optional<double> inputMainDelayP95Ms;
    std::optional<double> inputMainDelayMaxMs;
    std::optional<double> inputPostP95Ms;
    std::optional<std::int64_t> inputEvents;
    std::optional<double> phoneSendToArrivalP50Ms;
    std::optional<double> phoneSendToArrivalP95Ms;
    std::optional<double> phoneSendToArrivalMaxMs;
    std::optional<double> phoneSendToArrivalUncertaintyMs;
    std::optional<std::int64_t> phoneSendToArrivalSamples;
    std::optional<std::int64_t> targetFPS;
    std::optional<double> displayRefreshHz;
    std::optional<std::string> captureDisplay;
    std::optional<double> captureGapMedianMs;
    std::optional<std::int64_t> thermalState;
    std::optional<bool> lowPowerMode;
    std::optional<LadderState> ladder;
    std::optional<BusyState> busy;
    std::optional<CaptureRegion> captureRegion;
    std::optional<double> sharpness;
    std::optional<double> frameHostP50Ms;
    std::optional<double> frameHostP95Ms;
    std::optional<double> frameHostMaxMs;
    std::optional<FrameTimingRecords> frameRecords;
    std::optional<std::int64_t> framesEncodedTotal;
    std::optional<std::string> macLink;
    std::optional<double> uniqueSourceFPS;
    std::optional<double> resendFPS;
    std::optional<std::string> transportPriorityRequested;
    std::optional<double> bweCeilingKbps;
    std::optional<bool> lanCeilingApplied;
    std::optional<double> senderQueueMs;
    std::optional<double> networkQueueMs;
    std::optional<double> backlogDrainMs;
    std::optional<std::string> senderQueueGovernor;

    // Throws RemoteError::invalidMessage when a present field is out of its bound or a nested
    // record fails its own check.
    void validate() const;
    // The frame-timing part of validate(): the three host frame times and the records.
    void validateFrameTiming() const;

    // Only present fields are written; keys are the field names.
    Json toJson() const;
    // Every key optional, null reads as absent, unknown keys ignored, no bounds applied.
    static HostStreamSummary fromJson(const Json& json);

    // Field by field; reals compare by IEEE equality, so a NaN equals nothing.
    bool operator==(const HostStreamSummary& other) const;
};

}  // namespace morlane
