/*
 * Moves a batch of frame timings to and from JSON as parallel arrays, where one index refers to
 * the same frame in each array. fromJson() does not compare their lengths, so validate() has to
 * pass before code uses one array's size to index another.
 */
#include "RemoteShared/Records/FrameTimingRecords.hpp"

#include <cmath>

#include "RemoteShared/Wire/WireChecks.hpp"
#include "RemoteShared/Wire/WireFields.hpp"

namespace morlane {

namespace {
const auto& recordsTable() {
    static const auto table = wire::makeTable<FrameTimingRecords>(
        wire::field<&FrameTimingRecords::baseMs>("baseMs"),
        wire::field<&FrameTimingRecords::rtp>("rtp"),
        wire::field<&FrameTimingRecords::bytes>("bytes"),
        wire::field<&FrameTimingRecords::encoded>("encoded"),
        wire::field<&FrameTimingRecords::display>("display"),
        wire::field<&FrameTimingRecords::push>("push"));
    return table;
}

// An empty list passes, which is why the count is checked before the ranges.
bool allIn(const std::vector<std::int64_t>& values, std::int64_t low, std::int64_t high) {
    for (auto v : values) {
        if (v < low || v > high) return false;
    }
    return true;
}
}  // namespace

void FrameTimingRecords::validate() const {
    wire::require(std::isfinite(baseMs) && baseMs > 0 && baseMs < 10'000'000'000'000.0);
    const std::size_t count = rtp.size();
    wire::require(count >= 1 && count <= 64);
    // The length of rtp sets the count: with 3 entries there, a list of 2 fails the batch.
    wire::require(bytes.size() == count && encoded.size() == count && display.size() == count &&
                  push.size() == count);
    wire::require(allIn(bytes, 0, 50'000'000));
    wire::require(allIn(encoded, 0, 600'000));
    // Only this list may hold -1; the other range checks start at 0.
    wire::require(allIn(display, -1, 100'000));
    wire::require(allIn(push, 0, 100'000));
}

Json FrameTimingRecords::toJson() const { return recordsTable().encode(*this); }

FrameTimingRecords FrameTimingRecords::fromJson(const Json& json) {
    return recordsTable().decode(json, "frameRecords");
}

}  // namespace morlane
