#include "RemoteShared/Pairing/PhoneTrustStore.hpp"

namespace morlane {

Json PhoneHostTrust::toJson() const {
    Json json = Json::object();
    json["id"] = id;
    if (durableHostID) json["durableHostID"] = *durableHostID;
    if (ownerPairID) json["ownerPairID"] = *ownerPairID;
    json["invitation"] = invitation.toJson();
    json["legacyAliases"] = Json::array();
    for (const auto& alias : legacyAliases) json["legacyAliases"].push_back(alias);
    return json;
}

PhoneHostTrust PhoneHostTrust::fromJson(const Json& json) {
    JsonObject object(json);
    PhoneHostTrust trust;
    trust.id = object.get<std::string>("id");
    trust.durableHostID = object.optional<std::string>("durableHostID");
    trust.ownerPairID = object.optional<std::string>("ownerPairID");
    trust.invitation = PairInvitation::fromJson(object.get<Json>("invitation"));
    trust.legacyAliases = object.get<std::vector<std::string>>("legacyAliases");
    return trust;
}

Json PhoneTrustSnapshot::toJson() const {
    Json json = Json::object();
    json["version"] = version;
    json["hosts"] = Json::array();
    for (const auto& host : hosts) json["hosts"].push_back(host.toJson());
    if (selectedHostID) json["selectedHostID"] = *selectedHostID;
    return json;
}

PhoneTrustSnapshot PhoneTrustSnapshot::fromJson(const Json& json) {
    JsonObject object(json);
    PhoneTrustSnapshot snapshot;
    snapshot.version = object.get<std::int64_t>("version");
    const Json& hosts = object.get<Json>("hosts");
    if (!hosts.is_array()) throw JsonDecodeError("hosts: expected an array");
    for (const auto& host : hosts) snapshot.hosts.push_back(PhoneHostTrust::fromJson(host));
    snapshot.selectedHostID = object.optional<std::string>("selectedHostID");
    return snapshot;
}

}  // namespace morlane
