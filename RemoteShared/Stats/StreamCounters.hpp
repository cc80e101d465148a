#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "Foundation/Clock.hpp"
#include "RemoteShared/Protocol/ClockSyncEstimate.hpp"
#include "RemoteShared/Protocol/InputSendTiming.hpp"
#include "RemoteShared/Records/LegibilitySummary.hpp"
#include "RemoteShared/Records/VideoEncoderEvidence.hpp"
#include "RemoteShared/Stats/FrameCadenceWindow.hpp"
#include "RemoteShared/Stats/LatencyWindow.hpp"
#include "RemoteShared/Stats/PhoneRenderTimingMetric.hpp"
#include "RemoteShared/Stats/StreamCounterSnapshot.hpp"

namespace morlane {

// One peer's running tally of its media: capture callbacks, pushed and rendered frames,
// encoder results, input delays. Writers on many threads update it under one lock; once per
// statistics interval drain() turns the tallies into a StreamCounterSnapshot and starts the
// next interval.
class StreamCounters {
public:
    static constexpr std::int64_t kTotalLimit = 1'000'000'000'000;
    static constexpr std::size_t kRecentRtpLimit = 32;

    // Everything the lock guards. Other components update single fields through withLock().
    struct State {
        bool phoneRenderTimingEnabled = true;
        std::map<PhoneRenderTimingMetric, LatencyWindow> phoneRenderWindows;
        std::int64_t displayLinkAt120 = 0;
        std::int64_t displayLinkIntervals = 0;
        double startedAt = 0;  // seconds of system uptime
        StreamCounterSnapshot snapshot;  // the plain counts accumulate here
        FrameCadenceWindow cadence;
        FrameCadenceWindow captureCadence;
        FrameCadenceWindow captureDisplayCadence;
        LatencyWindow captureLatency;
        LatencyWindow presentLatency;
        FrameCadenceWindow presentCadence;
        std::optional<std::int64_t> displayMaxFPS;
        LatencyWindow glassLatency;
        LatencyWindow presentedIntervals;
        LatencyWindow inputToPhoton;
        LatencyWindow encodeLatency;
        LatencyWindow encodeVTLatency;
        LatencyWindow encodeBytes;
        std::optional<double> lastPresentedMs;
        std::optional<std::uint32_t> lastMarkerTime;
        std::optional<bool> lastFlash;
        std::optional<double> lastClickSentMs;
        std::optional<ClockSyncEstimate> clock;
        std::optional<double> clockObservedAtMs;
        std::optional<LegibilitySummary> legibility;
        std::int64_t presentedAt120 = 0;
        std::int64_t presentedIntervalCount = 0;
        std::int64_t encodeInFlightMax = 0;
        std::int64_t keyFrameBytesMax = 0;
        std::int64_t rateUpdates = 0;
        std::int64_t encoderDropped = 0;
        std::int64_t encoderDeliveryDrops = 0;
        std::int64_t encoderSilentDrops = 0;
        std::int64_t gateSubmitted = 0;
        std::int64_t gateSuperseded = 0;
        std::int64_t gateRetired = 0;
        std::int64_t gateOutputs = 0;
        LatencyWindow inputMainDelay;
        LatencyWindow inputPost;
        LatencyWindow phoneSendToArrival;
        LatencyWindow phoneSendToArrivalUncertainty;
        std::optional<VideoEncoderEvidence> encoderEvidence;
        std::optional<double> encoderSessionStartedMs;  // host clock milliseconds
        std::int64_t encodedFramesTotal = 0;
        std::int64_t arrivedFramesTotal = 0;
        std::int64_t pushedFramesTotal = 0;  // frames handed to the source, never drained
        std::optional<double> resumeCaptureBeganAt;  // seconds of system uptime
        std::optional<double> lastSourceDisplayMs;
        std::vector<std::uint32_t> recentDecodedRtp;  // oldest first
    };

    // `clock` gives the interval start (system uptime) and the host-clock milliseconds that
    // the encoder session age is measured in; it must outlive the counters.
    explicit StreamCounters(bool phoneRenderTimingEnabled, const Clock& clock = Clock::system());

    StreamCounters(const StreamCounters&) = delete;
    StreamCounters& operator=(const StreamCounters&) = delete;

    // One screen-capture callback at `at` (seconds of uptime). `displayLatencyMs` is the time
    // from the frame's display time to the callback, `displayTimeMs` the display time itself.
    void captured(bool idle, std::optional<double> displayLatencyMs,
                  std::optional<double> displayTimeMs, double at);
    // One frame reached the renderer.
    void rendered(std::optional<std::uint32_t> rtp, double at);
    // A control packet with input send timing arrived at `arrivedHostMs` (host clock).
    void phoneInputArrived(const InputSendTiming& timing, double arrivedHostMs);
    // One input was handled: its wait for the main thread and the time posting its events took.
    void inputHandled(std::optional<double> mainDelayMs, double postMs);
    // Ends the interval at `at` (seconds of uptime) and starts the next.
    StreamCounterSnapshot drain(std::optional<std::uint64_t> inputBufferedBytes, double at);

    // Runs `update` with the state under the lock. The callback must not call into anything
    // that may take another lock held by a caller of these counters.
    template <class F>
    decltype(auto) withLock(F&& update) {
        std::lock_guard guard(lock_);
        return update(state_);
    }

    std::int64_t encodedFramesTotal();
    std::int64_t arrivedFramesTotal();

private:
    const Clock& clock_;
    std::mutex lock_;
    State state_;
};

}  // namespace morlane
