#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "Foundation/Defaults.hpp"
#include "RemoteShared/Records/StreamQuality.hpp"

namespace morlane {

// The process-wide switches and numbers that shape the live stream. Two fixed sets exist
// (`tuned`, `legacy`); developer overrides in the defaults change single values of the tuned
// set. Resolved once per process on first use and never changed afterwards.
// Thread-safe: current() and prepareRuntime() may be called from any thread.
struct StreamTuning {
    std::optional<std::int64_t> playoutDelayMinMs;
    std::optional<std::int64_t> playoutDelayMaxMs;
    std::optional<std::string> videoPacing;
    // Pacer settings for a screen source: factor, queue limit (ms) and the application-limited
    // thresholds, as the media library reads them. Its own default paces a screen at exactly the
    // estimate, so a burst drains only at the estimate's spare margin and video can sit seconds late.
    std::optional<std::string> screenPacing;
    // How much media (in time at the pacing rate) the pacer sends at once before it spaces packets.
    // Sending a frame's packets together wakes the sending threads once a frame instead of once a
    // millisecond, and puts the frame on the wire sooner.
    std::optional<std::int64_t> pacerBurstMs;
    bool qualityBitrates = false;
    std::int64_t bandwidthHeadroom = 1;
    double lanBandwidthHeadroom = 1.0;
    bool mergePointerMoves = false;
    std::optional<int> degradationPreference;  // disabled 0, keep fps 1, keep resolution 2, balanced 3
    bool encoderRestart = false;
    bool presentAtDisplayMaximum = false;
    bool captureAtNativeRate = false;
    bool routeAwareSeed = false;
    double restartFloorKbps = 5000;
    std::optional<double> restartKeyFrameBudgetMs;
    std::optional<std::int64_t> encoderCeilingKbps;
    bool cacheLevel52Probe = false;
    bool highRefreshCapture = false;
    std::optional<std::int64_t> targetFPSOverride;
    bool highRefreshNoAdaptation = false;
    std::optional<std::int64_t> encoderMaxInFlight;
    bool capToClientPixels = false;
    bool viewportCapture = false;
    bool ladder = false;
    bool senderQueueGovernor = false;
    bool senderQueueGovernorApply = false;
    bool idleVideoRefresh = false;
    bool frameTiming = false;
    std::int64_t encoderMaximumQP = 30;
    bool hevc = true;
    bool encoderPrioritizeSpeed = false;
    bool hevcLowLatency = false;
    bool encoderPeriodicKeyFrames = true;

    bool operator==(const StreamTuning&) const = default;

    static const StreamTuning& tuned();
    static const StreamTuning& legacy();

    // Builds the record from a defaults store (the legacy set when "QuillboxLegacyStreamTuning" is on).
    static StreamTuning resolve(const Defaults& defaults);

    // The process's record, resolved from `defaults` on the first call of the process (later
    // calls ignore the argument). The first call must pass a store.
    static StreamTuning current(const Defaults* defaults = nullptr);
    // Installs the field trials of current() once per process (before any peer-connection factory).
    static void prepareRuntime(const Defaults* defaults = nullptr);

    // WebRTC field trials of this record.
    std::map<std::string, std::string> fieldTrials() const;
    // One line for diagnostics.
    std::string summary() const;
};

}  // namespace morlane
