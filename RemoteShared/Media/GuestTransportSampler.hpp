#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace morlane {

// One reading of one connection's uplink, for the guest bandwidth budget. Times are seconds of
// system uptime, rates kbit/s, delays milliseconds.
struct GuestTransportObservation {
    double at = 0;
    std::optional<double> totalKbps;      // measured send rate of the selected transport
    std::optional<double> capacityKbps;   // estimated available outgoing bitrate
    std::optional<double> rttMs;
    std::optional<double> baselineRTTMs;  // lowest round trip of the current run of good readings
    std::optional<double> pacerDelayMs;
    std::optional<std::uint64_t> controlBufferedBytes;  // absent for guests, which have no control channel

    bool operator==(const GuestTransportObservation&) const = default;
};

// Turns a connection's cumulative bytes sent into a send rate and keeps a running minimum of
// its round-trip time over one continuous run of good readings on one transport. One per
// connection (the owner's and each guest's), changed only by that connection's statistics
// handler on the main thread.
class GuestTransportSampler {
public:
    struct Reading {
        std::optional<double> kbps;
        std::optional<double> baselineRTT;

        bool operator==(const Reading&) const = default;
    };

    // `identity` names the transport and candidate pair in use; `timestamp` is in seconds.
    Reading sample(const std::optional<std::string>& identity, std::optional<double> timestamp,
                   std::optional<double> bytesSent, std::optional<double> rttMs);

private:
    struct Previous {
        std::string identity;
        double timestamp = 0;
        double bytes = 0;
    };

    std::optional<Previous> previous_;
    std::optional<double> baselineRTT_;
};

}  // namespace morlane
