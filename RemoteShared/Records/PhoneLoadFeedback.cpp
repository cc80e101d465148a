/*
 * Codes the phone's load report as JSON and checks the range of the values it holds. The
 * conversions share one field table and leave validate to the caller.
 */
#include "RemoteShared/Records/PhoneLoadFeedback.hpp"

#include "RemoteShared/Wire/WireChecks.hpp"
#include "RemoteShared/Wire/WireFields.hpp"

namespace morlane {

namespace {
const auto& phoneLoadTable() {
    static const auto table = wire::makeTable<PhoneLoadFeedback>(
        wire::field<&PhoneLoadFeedback::supersededPerSecond>("supersededPerSecond"),
        wire::field<&PhoneLoadFeedback::decodeMs>("decodeMs"),
        wire::field<&PhoneLoadFeedback::presentedFPS>("presentedFPS"),
        wire::field<&PhoneLoadFeedback::thermalState>("thermalState"),
        wire::field<&PhoneLoadFeedback::lowPowerMode>("lowPowerMode"));
    return table;
}
}  // namespace

// An absent field passes each check, so an empty report is valid. Limits are inclusive: a
// thermalState of 3 passes and 4 throws. lowPowerMode has no range to check, and the first broken
// bound throws before later fields are looked at.
void PhoneLoadFeedback::validate() const {
    wire::require(!supersededPerSecond || (*supersededPerSecond >= 0 && *supersededPerSecond <= 1000));
    wire::require(!decodeMs || wire::finiteIn(*decodeMs, 0, 1000));
    wire::require(!presentedFPS || wire::finiteIn(*presentedFPS, 0, 240));
    wire::require(!thermalState || (*thermalState >= 0 && *thermalState <= 3));
}

Json PhoneLoadFeedback::toJson() const { return phoneLoadTable().encode(*this); }

PhoneLoadFeedback PhoneLoadFeedback::fromJson(const Json& json) {
    return phoneLoadTable().decode(json, "phoneLoad");
}

}  // namespace morlane
