/*
 * Converts a wake reply to and from JSON through one field table. fromJson() does not call
 * validate(), which holds the request ID to the same rule as WakeRequest.
 */
#include "RemoteShared/Records/WakeReply.hpp"


#include "RemoteShared/Records/RecordChecks.hpp"
#include "RemoteShared/Wire/WireFields.hpp"
#include "RemoteShared/Records/WakeRequest.hpp"

namespace morlane {

namespace {

// Built on the first call, then shared by both directions.
const auto& fields() {
    static const auto table = wire::makeTable<WakeReply>(
        wire::field<&WakeReply::targetID>("targetID"),
        wire::field<&WakeReply::requestID>("requestID"),
        wire::field<&WakeReply::status>("status"));
    return table;
}

}  // namespace

void WakeReply::validate() const { records::require(WakeRequest::isRequestID(requestID)); }

Json WakeReply::toJson() const { return fields().encode(*this); }

WakeReply WakeReply::fromJson(const Json& json) {
    return fields().decode(json, "wakeReply");
}

}  // namespace morlane
