#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "Foundation/Uuid.hpp"
#include "RemoteShared/Records/TransportUsage.hpp"
#include "RemoteShared/Stats/StreamStatsEntry.hpp"

namespace morlane {

// Turns the cumulative byte counters of the transport that carries the selected candidate pair
// into one `TransportUsage` per statistics report: totals, send and receive rates over the last
// interval, and a generation that stays the same only while consecutive samples continue one
// set of counters. One per peer, changed only by the statistics step on the main thread.
class TransportUsageSampler {
public:
    TransportUsageSampler() : generation_(Uuid::random()) {}

    // `transport` is the chosen "transport" entry, `selectedPairId` the current sample's
    // selected pair, `entries` the whole report and `now` the system uptime in seconds.
    // No record when there is no transport, pair or byte counter (the generation then restarts).
    std::optional<TransportUsage> sample(const StreamStatsEntry* transport,
                                         const std::optional<std::string>& selectedPairId,
                                         std::span<const StreamStatsEntry> entries, double now);

    const Uuid& generation() const { return generation_; }

    // A counter as a whole count: absent unless finite, not negative, whole and below 2^53.
    static std::optional<std::uint64_t> count(std::optional<double> value);

private:
    struct Previous {
        std::string identity;
        double timestamp = 0;
        std::optional<std::uint64_t> sent;
        std::optional<std::uint64_t> received;
    };

    void reset();

    Uuid generation_;
    std::optional<Previous> previous_;
};

}  // namespace morlane
