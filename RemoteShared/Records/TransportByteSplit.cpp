/*
 * Extracts cumulative byte counters from stream statistics and measures how far they grew between
 * two samples. media and files each build a map keyed by entry id through the shared store check,
 * and drop the whole map at the first unusable matching entry, so a caller never sees a partial
 * reading. growth then compares two such maps.
 */
#include "RemoteShared/Records/TransportByteSplit.hpp"

#include <cmath>

namespace morlane::TransportByteSplit {

namespace {

constexpr double kLargestExactCount = 9007199254740991.0;  // 2^53 - 1

// Stores `sum` under `id`; false when it is no valid count.
bool store(Counters& counters, const std::string& id, double sum) {
    // The range test must precede the cast, since converting NaN or an out-of-range double to an
    // integer is undefined.
    if (!std::isfinite(sum) || sum < 0 || sum > kLargestExactCount) return false;
    counters[id] = static_cast<std::uint64_t>(sum);
    return true;
}

}  // namespace

std::optional<Counters> media(std::span<const StreamStatsEntry> entries) {
    Counters counters;
    for (const auto& entry : entries) {
        const bool inbound = entry.type == "inbound-rtp";
        if (!inbound && entry.type != "outbound-rtp") continue;
        const auto bytes = entry.number(inbound ? "bytesReceived" : "bytesSent");
        if (!bytes) return std::nullopt;
        // Missing header bytes count as zero, while a missing payload count fails the whole
        // result.
        const double headers = entry.number(inbound ? "headerBytesReceived" : "headerBytesSent").value_or(0);
        if (!store(counters, entry.id, *bytes + headers)) return std::nullopt;
    }
    return counters;
}

std::optional<Counters> files(std::span<const StreamStatsEntry> entries, std::string_view label) {
    Counters counters;
    for (const auto& entry : entries) {
        if (entry.type != "data-channel" || entry.string("label") != label) continue;
        const auto sent = entry.number("bytesSent");
        const auto received = entry.number("bytesReceived");
        if (!sent || !received) return std::nullopt;
        if (!store(counters, entry.id, *sent + *received)) return std::nullopt;
    }
    return counters;
}

std::uint64_t growth(const Counters& from, const Counters& to) {
    std::uint64_t total = 0;
    for (const auto& [key, newer] : to) {
        auto older = from.find(key);
        // Skipping lower counts also keeps the unsigned subtraction from wrapping: a 100 to 160, b
        // 50 to 20 and a new c of 70 total 60.
        if (older == from.end() || newer < older->second) continue;
        total += newer - older->second;  // wraps only beyond 2^64 bytes, which counters never reach
    }
    return total;
}

}  // namespace morlane::TransportByteSplit
