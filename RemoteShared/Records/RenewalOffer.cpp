/*
 * Converts a renewal offer to and from JSON through one field table, so both directions share the
 * same keys. The table is a function-local static, built on the first call and reused afterwards.
 */
#include "RemoteShared/Records/RenewalOffer.hpp"

#include "RemoteShared/Wire/WireFields.hpp"

namespace morlane {

namespace {
const auto& renewalTable() {
    static const auto table = wire::makeTable<RenewalOffer>(
        wire::field<&RenewalOffer::version>("version"),
        wire::field<&RenewalOffer::leaseSeconds>("leaseSeconds"),
        wire::field<&RenewalOffer::renewAfterSeconds>("renewAfterSeconds"),
        wire::field<&RenewalOffer::credentialSeconds>("credentialSeconds"));
    return table;
}
}  // namespace

Json RenewalOffer::toJson() const { return renewalTable().encode(*this); }

RenewalOffer RenewalOffer::fromJson(const Json& json) { return renewalTable().decode(json, "renew"); }

}  // namespace morlane
