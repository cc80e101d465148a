#include "RemoteShared/Pairing/LocalOwnerChallenge.hpp"

#include "RemoteShared/Pairing/HexText.hpp"
#include "RemoteShared/Pairing/RemoteError.hpp"

namespace morlane {

LocalOwnerChallenge LocalOwnerChallenge::make(const PairInvitation& invitation, double now) {
    if (!invitation.durableHostID || !hexText::isLowercase(*invitation.durableHostID, 64) ||
        !invitation.ownerPairID || !hexText::isLowercase(*invitation.ownerPairID, 64)) {
        throw RemoteError::invalidPairing();
    }
    LocalOwnerChallenge challenge;
    challenge.hostID = *invitation.durableHostID;
    challenge.ownerPairID = *invitation.ownerPairID;
    challenge.epoch = hexText::random().substr(0, 32);
    challenge.nonce = hexText::random();
    challenge.expires = now + lifetime;
    return challenge;
}

void LocalOwnerChallenge::validate(const PairInvitation& invitation, double now) const {
    if (!invitation.durableHostID || *invitation.durableHostID != hostID) throw RemoteError::stale();
    if (!invitation.ownerPairID || *invitation.ownerPairID != ownerPairID) throw RemoteError::stale();
    if (!hexText::isLowercase(hostID, 64) || !hexText::isLowercase(ownerPairID, 64) ||
        !hexText::isLowercase(epoch, 32) || !hexText::isLowercase(nonce, 64)) {
        throw RemoteError::stale();
    }
    if (!(expires > now) || !(expires - now <= lifetime)) throw RemoteError::stale();
}

Json LocalOwnerChallenge::toJson() const {
    Json json = Json::object();
    json["hostID"] = hostID;
    json["ownerPairID"] = ownerPairID;
    json["epoch"] = epoch;
    json["nonce"] = nonce;
    json["expires"] = expires;
    return json;
}

LocalOwnerChallenge LocalOwnerChallenge::fromJson(const Json& json) {
    JsonObject object(json);
    LocalOwnerChallenge challenge;
    challenge.hostID = object.get<std::string>("hostID");
    challenge.ownerPairID = object.get<std::string>("ownerPairID");
    challenge.epoch = object.get<std::string>("epoch");
    challenge.nonce = object.get<std::string>("nonce");
    challenge.expires = object.get<double>("expires");
    return challenge;
}

}  // namespace morlane
