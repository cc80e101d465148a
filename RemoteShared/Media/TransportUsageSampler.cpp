/*
 * Each report's byte counters are checked, compared with the previous report's and turned into
 * totals, rates and a generation id. sample() keeps the last accepted counters in previous_, and a
 * break in identity, time or count gives a new generation_, so a reader can tell when totals may
 * not be subtracted. Input that cannot be used clears previous_, so the next sample has no rates.
 */
#include "RemoteShared/Media/TransportUsageSampler.hpp"

#include <cmath>

#include "RemoteShared/Records/TransportByteSplit.hpp"

namespace morlane {

namespace {

constexpr double kShortestInterval = 0.25;
constexpr double kLongestInterval = 2.0;

// A missing counter does not break the run; only one that went down does.
bool notBelow(std::optional<std::uint64_t> now, std::optional<std::uint64_t> before) {
    return !now || !before || *now >= *before;
}

std::optional<double> rate(bool continued, std::optional<std::uint64_t> now, std::optional<std::uint64_t> before,
                           double seconds) {
    if (!continued || !now || !before || *now < *before) return std::nullopt;
    if (seconds < kShortestInterval || seconds > kLongestInterval) return std::nullopt;
    // 125,000 bytes over 0.5 s are 1,000 kilobits, so 2,000 kbps.
    return static_cast<double>(*now - *before) * 8 / 1000 / seconds;
}

}  // namespace

std::optional<std::uint64_t> TransportUsageSampler::count(std::optional<double> value) {
    // The limit is 2^53 - 1, up to which a double holds every whole number exactly.
    if (!value || !std::isfinite(*value) || *value < 0 || std::trunc(*value) != *value ||
        *value > 9007199254740991.0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(*value);
}

void TransportUsageSampler::reset() {
    previous_.reset();
    generation_ = Uuid::random();
}

std::optional<TransportUsage> TransportUsageSampler::sample(const StreamStatsEntry* transport,
                                                            const std::optional<std::string>& selectedPairId,
                                                            std::span<const StreamStatsEntry> entries, double now) {
    if (!transport || !selectedPairId || !std::isfinite(transport->timestamp) || !std::isfinite(now)) {
        reset();
        return std::nullopt;
    }
    const std::string identity = transport->id + "/" + *selectedPairId;
    const auto sent = count(transport->number("bytesSent"));
    const auto received = count(transport->number("bytesReceived"));
    if (!sent && !received) {
        reset();
        return std::nullopt;
    }

    const double timestamp = transport->timestamp;
    // The timestamp must move forward, so the same report sampled twice starts a new generation.
    const bool continued = previous_ && previous_->identity == identity && timestamp > previous_->timestamp &&
                           notBelow(sent, previous_->sent) && notBelow(received, previous_->received);
    if (!continued) generation_ = Uuid::random();
    const auto old = previous_;
    previous_ = Previous{identity, timestamp, sent, received};

    TransportUsage usage;
    usage.generation = generation_;
    usage.sampledAt = now;
    usage.bytesSent = sent;
    usage.bytesReceived = received;
    if (old) {
        // A pause longer than 2 s keeps the generation but leaves the rates absent.
        const double seconds = timestamp - old->timestamp;
        usage.sentKbps = rate(continued, sent, old->sent, seconds);
        usage.receivedKbps = rate(continued, received, old->received, seconds);
    }
    usage.mediaByEntry = TransportByteSplit::media(entries);
    usage.fileByEntry = TransportByteSplit::files(entries, "file");
    return usage;
}

}  // namespace morlane
