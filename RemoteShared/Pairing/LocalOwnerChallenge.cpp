/*
 * Issues and checks the challenge that ties a new LAN connection to an existing pairing. make()
 * copies both identifiers from the invitation and adds random values and a deadline; validate()
 * compares a received challenge with the reader's own invitation and clock. LocalOwnerResponse
 * calls validate() both when answering and when checking an answer.
 */
#include "RemoteShared/Pairing/LocalOwnerChallenge.hpp"

#include "RemoteShared/Pairing/HexText.hpp"
#include "RemoteShared/Pairing/RemoteError.hpp"
#include "RemoteShared/Wire/WireFields.hpp"

namespace morlane {

namespace {

// Built on first use and shared by toJson() and fromJson(), so both directions agree on the field
// names.
const auto& fields() {
    static const auto table = wire::makeTable<LocalOwnerChallenge>(
        wire::field<&LocalOwnerChallenge::hostID>("hostID"),
        wire::field<&LocalOwnerChallenge::ownerPairID>("ownerPairID"),
        wire::field<&LocalOwnerChallenge::epoch>("epoch"),
        wire::field<&LocalOwnerChallenge::nonce>("nonce"),
        wire::field<&LocalOwnerChallenge::expires>("expires"));
    return table;
}

}  // namespace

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
    // The comparisons are negated so that a NaN expiry fails too. A challenge issued at 100
    // expires at 120: it passes at 100, but fails at 120 and, with 21 s left, at 99.
    if (!(expires > now) || !(expires - now <= lifetime)) throw RemoteError::stale();
}

Json LocalOwnerChallenge::toJson() const { return fields().encode(*this); }

LocalOwnerChallenge LocalOwnerChallenge::fromJson(const Json& json) {
    return fields().decode(json, "challenge");
}

}  // namespace morlane
