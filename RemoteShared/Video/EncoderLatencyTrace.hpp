#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace morlane {

// Frames handed to an encoder and not yet back: gives each coded frame its encode latency
// and counts the frames the encoder dropped without output.
struct EncoderLatencyTrace {
    struct Entry {
        std::int64_t key = 0;
        double atMs = 0;
        int inFlight = 0;
    };
    struct Sample {
        double latencyMs = 0;
        int inFlight = 0;
    };

    double staleAfterMs = 1000;
    std::vector<Entry> pending;  // oldest first
    int silentDrops = 0;

    // Forgets entries older than staleAfterMs (not counted as drops).
    void prune(double now);
    // The coded frame with this key came back at `now`; older entries never produced output.
    std::optional<Sample> completed(std::int64_t key, double now);
};

}  // namespace morlane
