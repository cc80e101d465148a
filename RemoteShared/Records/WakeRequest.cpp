/*
 * Converts a wake request to and from JSON through one field table, and defines the request ID
 * format that WakeReply checks as well.
 */
#include "RemoteShared/Records/WakeRequest.hpp"


#include "RemoteShared/Records/RecordChecks.hpp"
#include "RemoteShared/Wire/WireFields.hpp"

namespace morlane {

namespace {

const auto& fields() {
    static const auto table = wire::makeTable<WakeRequest>(
        wire::field<&WakeRequest::targetID>("targetID"),
        wire::field<&WakeRequest::requestID>("requestID"));
    return table;
}

}  // namespace

bool WakeRequest::isRequestID(std::string_view id) { return records::isLowerHex(id, 32); }

// fromJson() does not call this, so a decoded request is still unchecked.
void WakeRequest::validate() const { records::require(isRequestID(requestID)); }

Json WakeRequest::toJson() const { return fields().encode(*this); }

WakeRequest WakeRequest::fromJson(const Json& json) {
    return fields().decode(json, "wakeRequest");
}

}  // namespace morlane
