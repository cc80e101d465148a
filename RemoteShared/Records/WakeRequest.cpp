#include "RemoteShared/Records/WakeRequest.hpp"

#include <tuple>

#include "RemoteShared/Records/RecordChecks.hpp"
#include "RemoteShared/Records/RecordJson.hpp"

namespace morlane {

namespace {

const auto& fields() {
    static const auto table = std::tuple{
        records::field("targetID", &WakeRequest::targetID),
        records::field("requestID", &WakeRequest::requestID),
    };
    return table;
}

}  // namespace

bool WakeRequest::isRequestID(std::string_view id) { return records::isLowerHex(id, 32); }

void WakeRequest::validate() const { records::require(isRequestID(requestID)); }

Json WakeRequest::toJson() const { return records::encodeFields(*this, fields()); }

WakeRequest WakeRequest::fromJson(const Json& json) {
    return records::decodeFields(json, fields(), "wakeRequest");
}

}  // namespace morlane
