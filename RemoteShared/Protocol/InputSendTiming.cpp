/*
 * Maps the two timing numbers to and from JSON through one shared table. A JsonDecodeError raised
 * here does not fail a packet, since ControlPacket::fromJson catches it and goes on without
 * timing.
 */
#include "RemoteShared/Protocol/InputSendTiming.hpp"

#include "RemoteShared/Wire/WireFields.hpp"

namespace morlane {

namespace {
const auto& timingTable() {
    static const auto table =
        wire::makeTable<InputSendTiming>(wire::field<&InputSendTiming::sendHostMs>("sendHostMs"),
                                         wire::field<&InputSendTiming::uncertaintyMs>("uncertaintyMs"));
    return table;
}
}  // namespace

Json InputSendTiming::toJson() const { return timingTable().encode(*this); }

InputSendTiming InputSendTiming::fromJson(const Json& json) { return timingTable().decode(json, "inputTiming"); }

}  // namespace morlane
