#include "RemoteShared/Pairing/HostIdentityRecord.hpp"

#include "RemoteShared/Pairing/HexText.hpp"
#include "RemoteShared/Pairing/RemoteError.hpp"

namespace morlane {

void HostIdentityRecord::validate() const {
    if (version != 1) throw RemoteError::invalidPairing();
    if (!hexText::isLowercase(hostID, 64)) throw RemoteError::invalidPairing();
    if (!localServiceName.starts_with(serviceNamePrefix)) throw RemoteError::invalidPairing();
    if (localServiceName.size() != 40) throw RemoteError::invalidPairing();
    if (!hexText::isLowercase(std::string_view(localServiceName).substr(serviceNamePrefix.size()), 32)) {
        throw RemoteError::invalidPairing();
    }
}

Json HostIdentityRecord::toJson() const {
    Json json = Json::object();
    json["version"] = version;
    json["hostID"] = hostID;
    json["localServiceName"] = localServiceName;
    return json;
}

HostIdentityRecord HostIdentityRecord::fromJson(const Json& json) {
    JsonObject object(json);
    HostIdentityRecord record;
    record.version = object.get<std::int64_t>("version");
    record.hostID = object.get<std::string>("hostID");
    record.localServiceName = object.get<std::string>("localServiceName");
    return record;
}

}  // namespace morlane
