/*
 * Checks the stamps of a clock probe and maps the probe to and from JSON. Both directions use one
 * field table, so they cannot disagree on a key name.
 */
#include "RemoteShared/Protocol/ClockProbe.hpp"

#include "RemoteShared/Wire/WireChecks.hpp"
#include "RemoteShared/Wire/WireFields.hpp"

namespace morlane {

namespace {
constexpr double maxStampMs = 10'000'000'000'000.0;

const auto& probeTable() {
    static const auto table = wire::makeTable<ClockProbe>(wire::field<&ClockProbe::phoneMs>("phoneMs"),
                                                          wire::field<&ClockProbe::hostReceivedMs>("hostReceivedMs"),
                                                          wire::field<&ClockProbe::hostSentMs>("hostSentMs"));
    return table;
}
}  // namespace

void ClockProbe::validate() const {
    wire::require(wire::finiteIn(phoneMs, 0, maxStampMs));
    wire::require(!hostReceivedMs || wire::finiteIn(*hostReceivedMs, 0, maxStampMs));
    wire::require(!hostSentMs || wire::finiteIn(*hostSentMs, 0, maxStampMs));
    // Host stamps come both or not at all, and in order: received 100 with sent 105 passes,
    // received 105 with sent 100 fails, and either stamp alone fails. Equal stamps are allowed.
    if (hostSentMs) {
        wire::require(hostReceivedMs && *hostReceivedMs <= *hostSentMs);
    } else {
        wire::require(!hostReceivedMs);
    }
}

Json ClockProbe::toJson() const { return probeTable().encode(*this); }

ClockProbe ClockProbe::fromJson(const Json& json) { return probeTable().decode(json, "clock"); }

}  // namespace morlane
