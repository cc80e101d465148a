#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morlane {

// What the peer's statistics report tells the bulk-data budget about one interval. Rates are
// kbit/s, delays milliseconds, `at` seconds of system uptime.
struct MediaCapacityObservation {
    double at = 0;
    std::string route;  // "Direct" or "Relay"; anything else admits nothing
    std::optional<double> capacityKbps;        // estimated sending capacity
    std::optional<double> videoKbps;           // the sending rate that competes with bulk data
    std::optional<double> totalTransportKbps;  // the transport's whole sending rate
    std::optional<double> rttMs;
    std::optional<double> pacerDelayMs;
    std::optional<std::string> routeDetail;  // "lan", "p2p", "relay"
    std::optional<double> bulkKbps;          // the budget's own share of `videoKbps` (filled by the budget)
    std::optional<double> probeKbps;         // the route's probe rate (filled by the budget)
    std::optional<double> rttSampleMs;       // one recent round trip
    std::optional<double> senderMaxKbps;     // the video sender's applied maximum bitrate
    std::optional<double> senderQueueMs;
    bool governorDegraded = false;  // the sender queue governor is shedding

    bool operator==(const MediaCapacityObservation&) const = default;
};

// The rate probe of one route: where it starts, its bounds and its current rate, in kbit/s.
struct BulkRateProbe {
    double startKbps = 0;
    double floorKbps = 0;
    double ceilingKbps = 0;
    double kbps = 0;

    // 384 (128...1500) on "Relay", 512 (256...8000) on any other route.
    static BulkRateProbe forRoute(std::string_view route);

    bool operator==(const BulkRateProbe&) const = default;
};

// The pure rules that turn a capacity observation into an admission rate for bulk data.
namespace BulkAdmissionPolicy {

// Bytes per second that bulk data may use at time `at`, or none (stale observation, unknown
// route, congested sender, queue building up, no headroom).
std::optional<double> bytesPerSecond(const MediaCapacityObservation& observation, double at,
                                     std::optional<double> baselineRTT);

// A quiet local network with calm round trips where video leaves the link mostly free.
bool qualifiesForFastLane(const MediaCapacityObservation& observation, std::optional<double> baselineRTT);

// The value of the first "a=max-message-size:" line of a session description.
std::optional<std::int64_t> maxMessageSize(std::string_view sdp);

// Whether the peer that sent `sdp` takes 65536-byte data-channel messages (its maximum message
// size is 0, meaning unlimited, or at least 65536).
bool takesLargeMessages(std::string_view sdp);

}  // namespace BulkAdmissionPolicy

}  // namespace morlane
