#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "Foundation/Json.hpp"
#include "Foundation/Uuid.hpp"

namespace morlane {

// One sample of the peer connection's transport byte counters.
struct TransportUsage {
    enum class Coverage { selectedTransport };

    Uuid generation;
    double sampledAt = 0;
    std::optional<std::uint64_t> bytesSent;
    std::optional<std::uint64_t> bytesReceived;
    std::optional<double> sentKbps;
    std::optional<double> receivedKbps;
    Coverage coverage = Coverage::selectedTransport;
    // Per-entry byte totals; not part of the JSON form.
    std::optional<std::map<std::string, std::uint64_t>> mediaByEntry;
    std::optional<std::map<std::string, std::uint64_t>> fileByEntry;

    // "generation" (upper-case UUID text), "sampledAt", the optional totals and rates, "coverage".
    Json toJson() const;
    // Requires "generation", "sampledAt" and "coverage" ("selectedTransport"); the maps stay absent.
    static TransportUsage fromJson(const Json& json);

    bool operator==(const TransportUsage&) const = default;
};

}  // namespace morlane
