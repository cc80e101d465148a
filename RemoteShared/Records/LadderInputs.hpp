#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace morlane {

// Everything one quality-ladder decision looks at: the measurements of one statistics
// interval. Optional values are absent when they were not measured.
// A plain value; the load monitor builds one per interval on the main thread.
struct LadderInputs {
    std::int64_t targetFPS = 0;                       // the session's target frame rate
    std::optional<double> captureFPS;                 // frames delivered by capture per second
    std::optional<double> captureLatencyP90Ms;
    std::optional<double> encodedFPS;                 // frames encoded per second
    std::optional<double> encodeLatencyP90Ms;
    std::optional<std::int64_t> encodeInFlightMax;    // most frames inside the encoder at once
    std::optional<std::int64_t> droppedBeforeEncode;  // frames dropped before encoding
    std::optional<double> pacerDelayMs;
    std::optional<double> targetKbps;                 // the sender's target bitrate
    std::optional<double> availableKbps;              // estimated available outgoing bitrate
    std::optional<std::string> qualityLimitation;     // "cpu", "bandwidth", ...
    std::optional<std::string> hostThermalState;      // "nominal" ... "critical", or "0" ... "3"
    std::optional<bool> hostLowPowerMode;
    std::optional<std::int64_t> phoneSupersededPerSecond;
    std::optional<double> phoneDecodeMs;
    std::optional<double> phonePresentedFPS;
    std::optional<std::string> phoneThermalState;     // decimal text "0" ... "3"
    std::optional<bool> phoneLowPowerMode;
    std::optional<double> sentFPS;
    std::optional<double> encoderSessionAgeS;         // seconds since the encoder session began
    std::optional<double> sourceFPS;                  // frames the screen source produced per second
    bool lanTrusted = false;                          // the local path is trusted

    bool operator==(const LadderInputs&) const = default;
};

}  // namespace morlane
