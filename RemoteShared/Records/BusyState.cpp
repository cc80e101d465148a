/*
 * Converts a side's load report to and from JSON through one field table and bounds its values.
 * Decoding leaves the ranges to validate().
 */
#include "RemoteShared/Records/BusyState.hpp"

#include "RemoteShared/Wire/WireChecks.hpp"
#include "RemoteShared/Wire/WireFields.hpp"

namespace morlane {

namespace {
const auto& busyTable() {
    static const auto table = wire::makeTable<BusyState>(
        wire::field<&BusyState::level>("level"),
        wire::field<&BusyState::fps>("fps"),
        wire::field<&BusyState::longEdge>("longEdge"),
        wire::field<&BusyState::reason>("reason"));
    return table;
}
}  // namespace

void BusyState::validate() const {
    // Negative values fail the unsigned reading of both ranges.
    wire::require(fps >= 0 && fps <= 240);
    wire::require(longEdge >= 0 && longEdge <= 16384);
    // Counts bytes, not characters, and lets an empty reason through, so a default BusyState
    // passes all three checks.
    wire::require(reason.size() <= 24);
}

Json BusyState::toJson() const { return busyTable().encode(*this); }

BusyState BusyState::fromJson(const Json& json) { return busyTable().decode(json, "busy"); }

}  // namespace morlane
