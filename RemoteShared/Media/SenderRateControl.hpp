#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "RemoteShared/Media/BandwidthPolicy.hpp"
#include "RemoteShared/Media/LadderPolicy.hpp"
#include "RemoteShared/Media/StreamTuning.hpp"
#include "RemoteShared/Records/LadderState.hpp"
#include "RemoteShared/Records/StreamQuality.hpp"
#include "RemoteShared/Stats/StreamStatsReport.hpp"

namespace morlane {

// What the video source was last asked to produce.
struct SenderOutputFormat {
    int width = 0;
    int height = 0;
    int fps = 0;
    bool operator==(const SenderOutputFormat&) const = default;
};

// DSCP marking and the network priority of the video encodings.
struct TransportPriorityRequest {
    bool dscp = false;
    int networkPriority = 2;  // very low 0, low 1, medium 2, high 3

    // "DSCP on · priority high"; "unknown" for a priority outside 0...3.
    std::string summary() const;

    bool operator==(const TransportPriorityRequest&) const = default;
};

// The frame rate and degradation preference last written to the video sender.
struct SenderRateParameters {
    std::int64_t maxFramerate = 1;
    std::optional<int> degradationPreference;  // disabled 0, keep fps 1, keep resolution 2, balanced 3

    bool operator==(const SenderRateParameters&) const = default;
};

// What one configuration writes into every encoding of the video sender.
struct SenderEncodingSettings {
    enum class Degradation { keep, set, clear };

    int networkPriority = 2;  // very low 0, low 1, medium 2, high 3
    std::int64_t maxFramerate = 1;
    std::int64_t maxBitrateBps = 0;
    Degradation degradation = Degradation::keep;
    std::optional<int> degradationPreference;  // the value with Degradation::set

    bool operator==(const SenderEncodingSettings&) const = default;
};

// The bandwidth estimator's bounds as the library takes them in one call (bits per second).
struct BitrateSettingsValue {
    std::optional<int> minBps;
    std::optional<int> startBps;
    std::optional<int> maxBps;

    bool operator==(const BitrateSettingsValue&) const = default;
};

// The bounds kept in force. The library replaces all of its bounds with each call, so a request
// that leaves a bound absent ("unchanged") is completed from the bounds in force; the start is a
// one-time value and is never kept. The result always holds 0 ≤ min ≤ start ≤ max (a minimum
// above the maximum is lowered to it, a start outside the bounds is moved inside).
struct BitrateBounds {
    std::optional<std::int64_t> minBps;
    std::optional<std::int64_t> maxBps;

    BitrateSettingsValue apply(std::optional<std::int64_t> minBps, std::optional<std::int64_t> currentBps,
                               std::optional<std::int64_t> maxBps);

    bool operator==(const BitrateBounds&) const = default;
};

// Where the rate control writes: the first video sender's encodings and the connection's
// bandwidth estimator. Implemented by the peer media object (main thread).
class SenderRateLink {
public:
    virtual ~SenderRateLink() = default;
    // False when there is no video sender (nothing written).
    virtual bool configureEncodings(const SenderEncodingSettings& settings) = 0;
    virtual void setBitrate(const BitrateSettingsValue& bounds) = 0;
};

// The video sender's rate decisions of one peer: the RTP encoding parameters, the bandwidth
// ceiling that follows the route, the one-time seed and the LAN floor. It remembers what it last
// wrote so that nothing is rewritten unless it moved. A plain value on the main thread.
struct SenderRateControl {
    // The inputs of one decision that the peer owns.
    struct Inputs {
        StreamTuning tuning;
        StreamQuality quality = StreamQuality::balanced;
        bool legacySettings = false;  // "pictureMode.useLegacySettings"
        std::int64_t targetFPS = 60;
        std::optional<LadderState> ladder;
        int networkPriority = 2;
    };

    std::optional<SenderRateParameters> appliedRate;
    std::optional<std::int64_t> appliedBweMaxBps;
    std::optional<std::int64_t> lanFloorBps;
    BandwidthSeedPolicy bandwidthSeed;
    CeilingRouteTracker ceilingRoute;
    LANTrustTracker lanTrust;
    std::optional<double> lastRoundTripMeasurements;
    BitrateBounds bounds;

    static SenderRateParameters currentRate(const Inputs& inputs);
    // The encodings' maximum bitrate with quality bitrates on.
    static std::int64_t bitrateBase(const StreamTuning& tuning, StreamQuality quality);
    std::int64_t ceilingBps(const Inputs& inputs) const;

    // Writes the encodings and, with quality bitrates on, the ceiling. False without a video sender.
    bool configure(SenderRateLink& link, const Inputs& inputs);
    // Whether a change of ladder or capture rate must configure the sender again.
    bool needsReconfigure(const Inputs& inputs) const { return currentRate(inputs) != appliedRate; }

    // Once per statistics interval, in this order. `ready`: the remote description is applied
    // and the peer is open. `provenLocal`: a local link exists and its path is authorised.
    void followCeilingRoute(SenderRateLink& link, const Inputs& inputs, const std::optional<std::string>& detail,
                            std::optional<double> rttMs, bool provenLocal, bool ready);
    void seedBandwidthEstimate(SenderRateLink& link, const Inputs& inputs, const StreamStatsReport& report,
                               const std::optional<std::string>& route, const std::optional<std::string>& detail);
    // Sets the report's `lanTrusted`. `floorOverrideKbps`: the process's LAN floor override.
    void followLANFloor(SenderRateLink& link, const Inputs& inputs, StreamStatsReport& report, bool provenLocal,
                        bool ready, std::optional<std::int64_t> floorOverrideKbps);

    // The route's LAN headroom is in force in the estimator's ceiling.
    bool lanCeilingApplied(const Inputs& inputs) const;

private:
    void writeBounds(SenderRateLink& link, std::optional<std::int64_t> minBps, std::optional<std::int64_t> currentBps,
                     std::optional<std::int64_t> maxBps);
};

}  // namespace morlane
