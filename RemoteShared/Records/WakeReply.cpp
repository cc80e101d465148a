#include "RemoteShared/Records/WakeReply.hpp"

#include <tuple>

#include "RemoteShared/Records/RecordChecks.hpp"
#include "RemoteShared/Records/RecordJson.hpp"
#include "RemoteShared/Records/WakeRequest.hpp"

namespace morlane {

namespace {

const auto& fields() {
    static const auto table = std::tuple{
        records::field("targetID", &WakeReply::targetID),
        records::field("requestID", &WakeReply::requestID),
        records::field("status", &WakeReply::status),
    };
    return table;
}

}  // namespace

void WakeReply::validate() const { records::require(WakeRequest::isRequestID(requestID)); }

Json WakeReply::toJson() const { return records::encodeFields(*this, fields()); }

WakeReply WakeReply::fromJson(const Json& json) {
    return records::decodeFields(json, fields(), "wakeReply");
}

}  // namespace morlane
