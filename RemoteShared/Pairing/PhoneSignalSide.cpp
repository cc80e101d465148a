/*
 * Plays the phone in the sealed exchange with the host. An enrolment runs in order: the
 * constructor commits to the reveal, requestMessage sends that commitment, challenged derives the
 * keys from the host's answer, proofMessage discloses the reveal with a confirmation, and
 * useSessionKey changes the cipher.
 */
#include "RemoteShared/Pairing/PhoneSignalSide.hpp"

#include "RemoteShared/Pairing/HexText.hpp"

namespace morlane {

RelayMessage PhoneSignalSide::message(const std::string& kind, std::optional<Bytes> body,
                                      std::optional<std::uint64_t> number) {
    ProtectedMessage m;
    m.kind = kind;
    m.request = request;
    m.session = session;
    // An explicit number leaves the counter untouched. From the initial 0, the first automatic
    // number is 1, so the enrolment messages sent with 0 do not use one up.
    m.sequence = number ? *number : ++sequence;
    m.body = std::move(body);
    RelayMessage relay;
    relay.type = "signal";
    relay.payload = cipher->seal(m, SignalCipher::clientRole);
    return relay;
}

ProtectedMessage PhoneSignalSide::open(const RelayMessage& message) const {
    return cipher->open(message.payload.value(), SignalCipher::hostRole);
}

PhoneEnrollmentRun::PhoneEnrollmentRun(const PairInvitation& shown, const std::string& name,
                                       std::vector<std::string> features)
    : invitation(shown), side(shown) {
    side.request = hexText::random();
    // The commitment covers the request id, features and name, so all of them must be set before
    // it is computed.
    request.handshake.features = std::move(features);
    request.phoneName = name;
    request.commitment =
        PairEnrollment::commitment(invitation, side.request, ephemeral.reveal, request.handshake, request.phoneName);
}

RelayMessage PhoneEnrollmentRun::requestMessage() {
    return side.message("enrollmentRequest", PairEnrollment::encoded(request), 0);
}

void PhoneEnrollmentRun::challenged(const ProtectedMessage& message, double now) {
    side.session = message.session;
    challenge = PairEnrollment::decode<PairEnrollment::Challenge>(message.body);
    keys = PairEnrollment::derive(invitation, side.request, side.session, request, *challenge, ephemeral.reveal, ephemeral,
                                  false, now);
}

RelayMessage PhoneEnrollmentRun::proofMessage(bool tamperConfirmation) {
    // Needs the keys from challenged; calling this earlier would dereference an empty optional.
    PairEnrollment::Proof proof{ephemeral.reveal, keys->confirmation(PairEnrollment::phoneRole)};
    if (tamperConfirmation) proof.confirmation[0] ^= 1;
    return side.message("enrollmentProof", PairEnrollment::encoded(proof), 0);
}

// Messages sealed before this call use the invitation key; the room stays the same.
void PhoneEnrollmentRun::useSessionKey() { side.cipher.emplace(keys->sessionKey, invitation.room); }

}  // namespace morlane
